// One log message as a record of a binary log file, its values kept in typed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "logging_lib/log_message.h"
#include "logging_lib/log_record.h"
#include "trace/parser.h"

namespace LoggingLib {

// The sequence number the log writer noted when it began the current binary
// log file. A literal whose tag is not above it has not been stored in full
// in this file yet. Read and written by the log writer thread only.
uint64_t GetFileStartSequence();
void SetFileStartSequence(uint64_t sequence);

// A ".blg" file is a bare sequence of records: no header, no padding, no
// trailer. Integers are little-endian, signed ones two's complement, floating
// values IEEE 754.
//
// Record, offsets in bytes:
//   0   8  length of the record, this field included
//   8   8  sequence number of the message
//   16  8  time: microseconds since the Unix epoch, signed
//   24  4  thread number, signed
//   28  1  level bit
//   29  .. text item of the format, parameter item of its values, then for
//          each context in order its text item and its parameter item, up to
//          the record's end (the number of contexts is not stored)
//
// Text item: key (8: the address of the characters in the writing process,
//   0 for the empty text; within a file it stands for the characters stored
//   under it before), flag (1: 1 when the characters follow), then when the
//   flag is 1 a string value (tag 14).
// Parameter item: count (1: the values that follow), then each value as a
//   one-byte tag and its payload:
//   1 bool (1)              2 signed char (1)     3 unsigned char (1)
//   4 short (2)             5 unsigned short (2)  6 int (4)
//   7 unsigned int (4)      8 long, long long (8) 9 unsigned long, unsigned long long (8)
//   10 float (4)            11 double (8)         12 pointer (8)
//   13 Error: code (4); when not 0 also line (4), text items of file,
//      function and message, parameter item of its own values
//   14 std::string: length n (2), n bytes; longer strings are cut to 65535
//   15 switch to printf placeholders (0)          16 switch to brace placeholders (0)
//
// A literal is stored in full at its first use in each file and by key alone
// afterwards; an owned text every time.
//
// A record never exceeds kCapacity bytes. Fields are appended in order and
// the first one that does not fit ends the record: nothing after it is
// written. Counts and flags always describe what follows, so a reader that
// meets the record's end inside an item knows the record was cut there, and
// the length always leads to the next record.
class LogBinaryRecord final : public LogRecordBase, public Vardent::Trace::Parser {
 public:
  static constexpr size_t kCapacity = 100000;

  // Builds the whole record of the message numbered `sequence`.
  LogBinaryRecord(const LogMessage& message, unsigned long sequence);
  LogBinaryRecord(const LogBinaryRecord&) = delete;
  LogBinaryRecord& operator=(const LogBinaryRecord&) = delete;
  ~LogBinaryRecord() = default;

  unsigned long GetSize() const;
  const char* GetData() const { return buffer_; }

  void WriteText(const Vardent::Trace::Text& text) override;
  void WriteParams(const Vardent::Trace::Params& params) override;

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
  void Parse(const Vardent::Error& value) override;
  void Parse(const std::string& value) override;
  void SetPrintfMode() override;
  void SetBraceMode() override;

 private:
  // Appends the bytes when all of them fit and nothing was refused before;
  // otherwise appends nothing from now on.
  bool Append(const void* data, size_t size);
  // A tag and its payload, both or neither; counted in the current item.
  bool AppendValue(uint8_t tag, const void* payload, size_t size);
  template <class T>
  void AppendNumber(uint8_t tag, T value);
  // Tag 14, length and bytes, cut to 65535 bytes.
  bool AppendString(const char* text, size_t size);

  size_t Position() const;
  void SetPosition(size_t position);

  // The first 8 bytes are the write position, and so the length once the
  // record is complete.
  char buffer_[kCapacity];
  uint64_t sequence_;
  bool full_ = false;  // a field was refused: nothing more is appended
  // Values written into the parameter item being filled.
  unsigned values_in_item_ = 0;
};

}  // namespace LoggingLib
