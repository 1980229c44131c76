// The record into which a log message and its contexts write themselves.
#pragma once

#include "trace/params.h"
#include "trace/text.h"

namespace LoggingLib {

// Implemented by the text record of the text outputs and by the binary log
// record. A message writes its format text, then that text's parameters, then
// each context does the same, in order; a record is never destroyed through
// this interface.
class LogRecordBase {
 public:
  virtual void WriteText(const Vardent::Trace::Text& text) = 0;
  // The parameters of the text written just before.
  virtual void WriteParams(const Vardent::Trace::Params& params) = 0;

 protected:
  ~LogRecordBase() = default;
};

}  // namespace LoggingLib
