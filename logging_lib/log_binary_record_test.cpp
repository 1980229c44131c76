// Binary log records read back by a reader that knows only the record format; wildcards.
#include "logging_lib/log_binary_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "logging_lib/blg_reader_test_util.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/wildcard.h"

namespace LoggingLib {
namespace {

using testing::BlgReader;
using testing::DecodedRecord;
using Vardent::Trace::MakeParams;
using Vardent::Trace::Params;
using Vardent::Trace::StaticText;
using Vardent::Trace::Text;

// Builds records from messages made in memory, joins their bytes the way a log file holds them,
// and compares what BlgReader decodes with what went in. The record tests depend on process-wide
// state: the file start sequence, and the tag inside each static literal, which together decide
// whether a literal's characters are written or its key alone. Each of them therefore sets the
// start sequence before it builds a record, and those that check a tag or the storing of a literal
// reset that tag to 0 first. The wildcard table at the end uses none of this state.
constexpr int64_t kTime = 1715933039123456789;  // nanoseconds

// Time and thread are fixed so that the decoded header can be compared exactly. The negative
// thread number shows whether the sign survives the 4-byte field.
LogMessage Message(Text text, Params params,
                   std::shared_ptr<const LogContextBase> contexts = nullptr,
                   uint8_t level = Minor) {
  return LogMessage(LogMessageHead{level, kTime, -7}, std::move(text), contexts, std::move(params));
}

// The size must be passed along: a record holds zero bytes, so reading it as a C string would stop
// early.
std::string Bytes(const LogBinaryRecord& record) {
  return std::string(record.GetData(), record.GetSize());
}

// The records as one file would hold them, read back.
std::vector<DecodedRecord> ReadBack(const std::vector<std::string>& records, BlgReader& reader) {
  std::string file;
  // Nothing goes between the records; the length at the start of each one leads to the next.
  for (const std::string& record : records) file += record;
  return reader.ReadBytes(file);
}

TEST(LogBinaryRecordTest, EveryFieldAndValueTypeReadsBack) {
  SetFileStartSequence(0);
  // One context with a value and one without, so that both a filled and an empty parameter item
  // follow a context label.
  const auto server = std::make_shared<const LogContext>(Text("Server[%1%]"), std::string("h:1"));
  const auto database = std::make_shared<const LogContext>(Text("Database"));
  int object = 0;
  // This error becomes a value of the next one, so the reader has to follow a parameter item
  // nested inside another.
  const Vardent::Error cause =
      Vardent::PosixError(4, 450, Text("common/exception"), Text("ThrowApiFail"));
  const Vardent::Error error(0x980041, 75, Text("common/condition"), Text("Wait"),
                             Text("System call failed with error: %1%."), cause);
  // 200, 60000 and 4000000000 lie above the signed range of their widths; read as signed they
  // would come back as -56, -5536 and -294967296.
  const LogMessage message = Message(
      Text("all %1%"),
      MakeParams(true, static_cast<signed char>(-2), static_cast<unsigned char>(200),
                 static_cast<short>(-300), static_cast<unsigned short>(60000), -70000, 4000000000u,
                 -5L, 6UL, -7LL, 8ULL, 1.5f, 0.25, static_cast<const void*>(&object),
                 Vardent::Error(), error, std::string("text")),
      server->Join(database));
  const LogBinaryRecord record(message, 42);

  BlgReader reader;
  const std::vector<DecodedRecord> records = ReadBack({Bytes(record)}, reader);
  ASSERT_FALSE(reader.corrupt);
  ASSERT_EQ(records.size(), 1u);
  const DecodedRecord& decoded = records[0];
  EXPECT_EQ(decoded.length, record.GetSize());
  EXPECT_EQ(decoded.sequence, 42u);
  // The message carries nanoseconds and the record microseconds, so the last three digits are
  // dropped: ...123456789 becomes ...123456.
  EXPECT_EQ(decoded.time, kTime / 1000);
  EXPECT_EQ(decoded.thread, -7);
  EXPECT_EQ(decoded.level, Minor);
  EXPECT_FALSE(decoded.cut);
  EXPECT_EQ(decoded.message.text, "all %1%");
  const std::string pointer = "ptr:" + std::to_string(reinterpret_cast<uintptr_t>(&object));
  const std::string cause_text =
      "E:4:450:common/exception:ThrowApiFail:" + std::string(strerror(4)) + "[]";
  // One entry per value, in argument order. long and long long share a tag and both read back as
  // i64, their unsigned forms as u64. 9961537 is 0x980041 in decimal.
  const std::vector<std::string> expected = {
      "bool:1",
      "i8:-2",
      "u8:200",
      "i16:-300",
      "u16:60000",
      "i32:-70000",
      "u32:4000000000",
      "i64:-5",
      "u64:6",
      "i64:-7",
      "u64:8",
      "f32:1.5",
      "f64:0.25",
      pointer,
      "E:0",
      "E:9961537:75:common/condition:Wait:System call failed with error: %1%.[" + cause_text + "]",
      "s:text"};
  EXPECT_EQ(decoded.message.values, expected);
  // The record does not store how many contexts it has; the reader finds both by reading items
  // until the record's end.
  ASSERT_EQ(decoded.contexts.size(), 2u);
  EXPECT_EQ(decoded.contexts[0].text, "Server[%1%]");
  EXPECT_EQ(decoded.contexts[0].values, std::vector<std::string>{"s:h:1"});
  EXPECT_EQ(decoded.contexts[1].text, "Database");
  EXPECT_TRUE(decoded.contexts[1].values.empty());
}

TEST(LogBinaryRecordTest, SmallestItems) {
  SetFileStartSequence(0);
  // No parameters: one count byte of 0. The empty text: key 0, flag 0.
  const LogBinaryRecord bare(Message(Text(), Params()), 1);
  // With null contexts nothing follows the message's two items, so the whole record is 39 bytes.
  EXPECT_EQ(bare.GetSize(), 29u + 9u + 1u);
  // A success Error: tag and code, 5 bytes.
  const LogBinaryRecord success(Message(Text(), MakeParams(Vardent::Error())), 2);
  EXPECT_EQ(success.GetSize(), 29u + 9u + 1u + 5u);
}

TEST(LogBinaryRecordTest, LiteralStoredOncePerFile) {
  static StaticText literal("repeated %1%");
  // The tag outlives the test because the literal is static; without the reset a repeated run
  // could find it already marked as stored.
  literal.tag = 0;
  const std::string owned_text = "owned";
  // The literal's tag 0 is not above 10, so record 11 stores the characters and raises the tag
  // above 10; record 12 then writes the key alone.
  SetFileStartSequence(10);
  std::vector<std::string> first_file;
  for (uint64_t sequence : {11, 12}) {
    const LogBinaryRecord record(
        Message(Text(literal), MakeParams(sequence),
                std::make_shared<const LogContext>(Text(owned_text.c_str()))),
        sequence);
    first_file.push_back(Bytes(record));
  }
  // The second record pays 9 bytes for the literal instead of its characters.
  EXPECT_EQ(first_file[0].size() - first_file[1].size(), std::string("repeated %1%").size() + 3);

  BlgReader reader;
  // Both records must go through one reader: the second has only the key, which is resolved by the
  // characters the first stored.
  const std::vector<DecodedRecord> records = ReadBack(first_file, reader);
  ASSERT_FALSE(reader.corrupt);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].message.stored);
  EXPECT_FALSE(records[1].message.stored);
  EXPECT_EQ(records[1].message.text, "repeated %1%");
  EXPECT_EQ(records[1].message.values, std::vector<std::string>{"u64:12"});
  // Owned texts are stored every time.
  EXPECT_TRUE(records[1].contexts.at(0).stored);

  // A new file carries it again in its first record.
  SetFileStartSequence(12);
  const LogBinaryRecord next_file(Message(Text(literal), MakeParams(13UL)), 13);
  // A reader without earlier records can get the text only from the characters in this record.
  BlgReader fresh;
  const std::vector<DecodedRecord> again = ReadBack({Bytes(next_file)}, fresh);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].message.stored);
  EXPECT_EQ(again[0].message.text, "repeated %1%");
}

TEST(LogBinaryRecordTest, LongStringsAreCut) {
  SetFileStartSequence(0);
  // 65535 is the largest length two bytes can hold, 65536 the first size to be cut. All three
  // records stay well below kCapacity, so only the string limit is at work.
  for (size_t size : {65535, 65536, 70000}) {
    SCOPED_TRACE(size);
    const std::string value(size, 'v');
    const LogBinaryRecord record(Message(Text("s"), MakeParams(value, 5)), 1);
    BlgReader reader;
    const std::vector<DecodedRecord> records = ReadBack({Bytes(record)}, reader);
    ASSERT_FALSE(reader.corrupt);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].message.values.size(), 2u);
    EXPECT_EQ(records[0].message.values[0], "s:" + std::string(65535, 'v'));
    // The value after the string is found only if the stored length is the cut one. A length of
    // 70000 squeezed into two bytes would read as 4464 and lead into the middle of the string.
    EXPECT_EQ(records[0].message.values[1], "i32:5");
  }
}

TEST(LogBinaryRecordTest, OverfullRecordStaysDecodable) {
  // Below 65535, so the string itself is not cut, but two of them with tag and length take 120006
  // bytes, more than kCapacity.
  const std::string big(60000, 'b');
  static StaticText context_literal("Context %1%");
  static StaticText error_literal("Nested %1%");
  struct Case {
    const char* name;
    Params params;
    size_t values;  // written into the message's item
  };
  const Vardent::Error nested(0x980001, 1, Text("f"), Text("g"), Text(error_literal), big);
  std::vector<Case> cases;
  // The second string does not fit: it and everything after are missing,
  // even the small value that would still have fitted.
  cases.push_back({"strings", MakeParams(big, big, 7), 1});
  // An Error whose own string does not fit is counted and cut inside.
  cases.push_back({"error", MakeParams(big, nested, 7), 2});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With tags at 0 and the start at 100, both literals count as unstored, and one that is
    // written gets the tag 101.
    SetFileStartSequence(100);
    context_literal.tag = 0;
    error_literal.tag = 0;
    const auto context = std::make_shared<const LogContext>(Text(context_literal), 1);
    const LogBinaryRecord record(Message(Text("m"), std::move(c.params), context), 101);
    EXPECT_LE(record.GetSize(), LogBinaryRecord::kCapacity);

    BlgReader reader;
    const std::vector<DecodedRecord> records = ReadBack({Bytes(record)}, reader);
    ASSERT_FALSE(reader.corrupt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.values.size(), c.values);
    // The context comes after the field that was refused, so not even its key is written.
    EXPECT_TRUE(records[0].contexts.empty());
    // Never written, so the next record of the file must carry it.
    EXPECT_EQ(context_literal.tag, 0u);
  }
  // The error's literal was written before its value was cut.
  EXPECT_EQ(error_literal.tag, 101u);
}

TEST(LogBinaryRecordTest, LiteralWhoseCharactersDoNotFitIsLeftUntagged) {
  SetFileStartSequence(0);
  // Declared before the label, which is built from its characters, and static so that it lives as
  // long as the label.
  static std::string long_label(50000, 'c');
  static StaticText label(long_label.c_str());
  label.tag = 0;
  const auto context = std::make_shared<const LogContext>(Text(label));
  const LogBinaryRecord record(Message(Text("m"), MakeParams(std::string(60000, 'x')), context), 1);
  BlgReader reader;
  const std::vector<DecodedRecord> records = ReadBack({Bytes(record)}, reader);
  ASSERT_FALSE(reader.corrupt);
  ASSERT_EQ(records.size(), 1u);
  // The message takes 60046 bytes. The label's key and flag still fit, so the context shows up,
  // but its string value of 50003 bytes does not.
  ASSERT_EQ(records[0].contexts.size(), 1u);
  EXPECT_FALSE(records[0].contexts[0].stored);
  EXPECT_TRUE(records[0].cut);
  // A raised tag would make later records of this file write only a key whose characters the file
  // never received.
  EXPECT_EQ(label.tag, 0u);
}

TEST(MatchWildcardTest, Patterns) {
  const std::string time_pattern = std::string("????") + "-??" + "-??" + "_??.??.??_???";
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {time_pattern, "2024-05-17_08.03.59_042", true},
      {time_pattern, "2024-05-17_08.03.59_42", false},
      {"*.blg", ".blg", true},
      {"*.blg", "a.blg.tmp", false},
      {"*?b", "ab", true},
      {"*?b", "aab", false},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"server-UTC_*.blg", "server-UTC_x.blg", true},
      {"server-UTC_*.blg", "Server-UTC_x.blg", false},
      {"?", "", false},
      {"abc", "ab", false},
      {"a*b*c", "aXbYbZc", true},
      {"*a*?c", "xaYc", true},
      {"*a*?c", "xac", false},
      // Ten stars over a long name that almost matches: answered at once.
      {"**********b", std::string(4096, 'a'), false},
      {"*a*a*a*a*a*a*a*a*a*a", std::string(4096, 'a'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

}  // namespace
}  // namespace LoggingLib
