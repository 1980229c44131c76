// Fills the numbered placeholders of a message with its values and renders errors as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/parser.h"

namespace Vardent {

// The text form of an error: "Success" for code 0; otherwise
// "E:<code in hex>: <file>:<line> (<function>) " followed by the message with
// its own values filled in. Values without a placeholder are left out.
// Nested errors render in full inside their parent's message.
std::string ErrorToText(const Error& error);

namespace Trace {

using Vardent::ErrorToText;

// Fills the placeholders of a format text, in place, with the values a
// supplier delivers, one value per Parse call.
//
// Placeholder mode (the default): the Nth value (N = 1..10) replaces every
// "%N%" with its text form and every "%xN%" with its hexadecimal form.
// Brace mode: the same with "{N}" and "{xN}", counted from 0.
// Printf mode: each value is formatted by the next printf conversion.
//
// A value that finds no placeholder, and every value after the placeholders
// run out, goes to the extra-parameters text instead. Text inserted for a
// value is never searched again, so a value that itself contains "%2%" stays
// as it is and cannot be rewritten by a later value.
//
// One converter serves one message on one thread.
class ParamsToTextConverter final : public Parser {
 public:
  // `target` holds the format text; it must outlive the converter.
  explicit ParamsToTextConverter(std::string* target);

  ParamsToTextConverter(const ParamsToTextConverter&) = delete;
  ParamsToTextConverter& operator=(const ParamsToTextConverter&) = delete;
  ~ParamsToTextConverter() = default;

  void Parse(bool value) override;
  void Parse(signed char value) override;
  void Parse(unsigned char value) override;
  void Parse(short value) override;
  void Parse(unsigned short value) override;
  void Parse(int value) override;
  void Parse(unsigned int value) override;
  void Parse(long value) override;
  void Parse(unsigned long value) override;
  void Parse(long long value) override;
  void Parse(unsigned long long value) override;
  void Parse(float value) override;
  void Parse(double value) override;
  void Parse(const void* value) override;
  void Parse(const Error& value) override;
  void Parse(const std::string& value) override;
  void SetPrintfMode() override;
  void SetBraceMode() override;

  // In printf mode, turns every remaining "%%" into "%"; conversions that got
  // no value stay as they are. Does nothing in the other modes.
  void FinishPrintf();

  // The values that found no place, separated by ", "; empties them.
  std::string TakeExtraParams();

  struct Value;  // One delivered value, viewed without copying.

 private:
  enum Mode : uint32_t { kPlaceholderMode = 0, kPrintfMode = 1, kBraceMode = 2 };

  // A range of the target that holds text inserted for a value.
  struct Span {
    size_t offset;
    size_t size;
  };

  void Deliver(const Value& value);
  void DeliverToPlaceholders(const Value& value);
  void DeliverToPrintf(const Value& value);
  // Replaces every `placeholder` that lies wholly in format text with the
  // form `make_form` gives, made at most once; false when there is none.
  template <class MakeForm>
  bool ReplaceAll(const std::string& placeholder, MakeForm make_form);
  size_t FindInFormatText(const std::string& placeholder, size_t from) const;
  // Moves the printf position to the next conversion, turning each "%%"
  // passed on the way into "%".
  void SeekConversion();
  void AppendExtra(const Value& value);

  std::string* const target_;
  std::string extras_;
  uint32_t mode_ = kPlaceholderMode;
  uint8_t next_index_ = 1;
  // Values in extras_; saturates, it only tells whether a separator is due.
  uint8_t extras_count_ = 0;
  uint64_t printf_position_ = 0;
  // Ranges of the target inserted for values, ascending and disjoint; the
  // placeholder searches skip them.
  std::vector<Span> inserted_;
};

}  // namespace Trace
}  // namespace Vardent
