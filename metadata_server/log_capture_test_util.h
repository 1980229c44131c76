// Test helper: the text lines that the components log while it lives.
#pragma once

#include <memory>
#include <string>

#include "logging_lib/log_writer.h"
#include "logging_lib/log_writer_test_util.h"

namespace Vardent::testing {

// A running log writer whose one output takes every level to a captured
// standard output. Make it before the logging objects: their level masks are
// computed once, at their first log call after logging is configured.
class LogCapture {
 public:
  LogCapture()
      : writer_(LoggingLib::testing::MakeWriter(
            "<Cout><WithTimestamp>0</WithTimestamp><Filter><Severity><Normal>Debug</Normal>"
            "<Errors>Warning</Errors></Severity></Filter></Cout>")) {
    writer_->Start();
  }
  ~LogCapture() { writer_->Stop(); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  // Everything logged so far, one line a message, without colours; stops
  // the writer to be sure all of it is written.
  std::string Text() {
    writer_->Stop();
    return LoggingLib::testing::WithoutColours(streams_.Out());
  }

 private:
  LoggingLib::testing::CapturedStreams streams_;
  std::unique_ptr<LoggingLib::LogWriter> writer_;
};

}  // namespace Vardent::testing
