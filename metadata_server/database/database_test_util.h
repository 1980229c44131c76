// Test helpers for the database and its parts: captured log lines,
// configuration sections, error messages and stored tries.
#pragma once

#include <memory>
#include <string>

#include "common/exception.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/log_writer_test_util.h"
#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/trie.h"
#include "trace/formatter.h"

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

// The service section with the given children.
inline std::shared_ptr<Xml::Section> ServiceSection(const std::string& children) {
  return LoggingLib::testing::ParseElement("<MetadataServer>" + children + "</MetadataServer>",
                                           "MetadataServer");
}

// The message of an error with its values, without the code and site.
inline std::string MessageOf(const Error& error) {
  const std::string text = ErrorToText(error);
  const size_t end_of_site = text.find(") ");
  return end_of_site == std::string::npos ? text : text.substr(end_of_site + 2);
}

// Replaces the trie by an all-stored copy of itself; the returned bytes must
// outlive the trie's use of them.
inline std::unique_ptr<std::string> StoreTrie(Trie& trie) {
  auto bytes = std::make_unique<std::string>();
  const auto sizes =
      TrieImplementation::DumpNode(trie.GetRoot(), [&](const void* data, uint64_t size) {
        bytes->append(static_cast<const char*>(data), size);
      });
  trie.Assign(reinterpret_cast<const Trie::Node*>(bytes->data() + sizes.first), trie.GetCount());
  return bytes;
}

}  // namespace Vardent::testing
