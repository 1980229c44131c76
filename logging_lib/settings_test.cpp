// Logging settings: defaults, required keys, checks and their messages.
#include "logging_lib/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exception.h"
#include "logging_lib/filters.h"
#include "logging_lib/xml_test_util.h"
#include "trace/formatter.h"

namespace LoggingLib {
namespace {

// The codes of the two configuration errors, a missing required key and a rejected value. The
// tests compare the code as well as the text.
constexpr uint32_t kNoSuchTag = 0x98001B;
constexpr uint32_t kCheckFailed = 0x9801FF;
constexpr uint64_t kMiB = 1048576;

// The content is pasted in as it stands, so it must be well-formed XML. The same name serves for
// the tags and for the lookup.
std::shared_ptr<Vardent::Xml::Section> Element(const std::string& name,
                                               const std::string& content) {
  return testing::ParseElement("<" + name + ">" + content + "</" + name + ">", name);
}

// Gives the levels the filter passes for a message without contexts. 0x100 lies outside the byte
// of levels, so a missing filter cannot be mistaken for one that passes nothing.
unsigned MaskOf(const std::shared_ptr<Filters::Filter>& filter) {
  return filter ? filter->LevelMask(nullptr) : 0x100;
}

// Runs the reader and returns the error text, or "" when it succeeded.
template <class Read>
std::string ErrorOf(Read read, uint32_t* code) {
  // Only the library's own error is turned into text; any other exception leaves this function and
  // fails the test. The code is set on both paths, so a value from an earlier call cannot remain.
  try {
    read();
  } catch (const Vardent::Error& error) {
    *code = error.GetCode();
    return Vardent::ErrorToText(error);
  }
  *code = 0;
  return "";
}

TEST(SettingsTest, Defaults) {
  const TextOutputSettings text;
  EXPECT_EQ(text.filter, nullptr);
  EXPECT_FALSE(text.WithHeader);
  EXPECT_TRUE(text.WithContexts);
  EXPECT_TRUE(text.WithTimestamp);
  EXPECT_FALSE(text.UseColours);

  const BinaryOutputSettings binary;
  EXPECT_EQ(binary.filter, nullptr);
  EXPECT_EQ(binary.LogFilePrefix, "");
  // Kept in bytes: 128 MiB is 128 * 1048576 = 134217728.
  EXPECT_EQ(binary.LogFileSizeLimit, 134217728u);
  EXPECT_EQ(binary.RetentionSize, 0u);
  EXPECT_FALSE(binary.UseLocalTime);

  const QueueSettings queue;
  EXPECT_EQ(queue.OverloadThreshold, 524288u);
  EXPECT_EQ(queue.HighLoadThreshold, 262144u);
}

TEST(SettingsTest, TextOutput) {
  struct Case {
    const char* content;
    unsigned mask;
    bool header, contexts, timestamp;
  };
  // The rows also fix how odd input is read. The text "true" is not a number and turns the
  // timestamp off, an empty element gives false, 7 counts as true, and of two equal elements the
  // first wins, so WithHeader stays true despite the later 0. The filter for Major passes the two
  // highest bits, 0xC0.
  const Case cases[] = {
      {"", 0xFE, false, true, true},
      {"<WithHeader>1</WithHeader><WithContexts>0</WithContexts>", 0xFE, true, false, true},
      {"<WithTimestamp>true</WithTimestamp>", 0xFE, false, true, false},
      {"<WithHeader>7</WithHeader><WithHeader>0</WithHeader><WithContexts/>", 0xFE, true, false,
       true},
      {"<Filter><Severity><Errors>Major</Errors></Severity></Filter>", 0xC0, false, true, true},
  };
  for (const auto& test : cases) {
    // Fresh settings for each row, so that a key the row leaves out shows its default and not the
    // value of the row before.
    TextOutputSettings settings;
    settings.UseColours = true;  // not a key: left alone
    LoadTextOutput(settings, *Element("Cout", test.content));
    EXPECT_EQ(MaskOf(settings.filter), test.mask) << test.content;
    EXPECT_EQ(settings.WithHeader, test.header) << test.content;
    EXPECT_EQ(settings.WithContexts, test.contexts) << test.content;
    EXPECT_EQ(settings.WithTimestamp, test.timestamp) << test.content;
    EXPECT_TRUE(settings.UseColours) << test.content;
  }
}

TEST(SettingsTest, BinaryOutput) {
  // For a refused row the limit, retention and local fields are placeholders that are not
  // compared.
  struct Case {
    const char* content;
    uint32_t code;        // 0: accepted
    const char* message;  // part of the error's text
    uint64_t limit, retention;
    bool local;
  };
  // The retention size must be at least twice the file limit: with 10 MiB, 19 is refused and 20
  // accepted; with the default of 128 MiB, 255 is refused and 256 accepted. A limit of 0 makes the
  // minimum 0, so a size of 0 passes and means no retention limit. An empty RetentionPolicy is
  // allowed, but an empty Limits lacks its required Size. UseLocalTime counts by its presence, so
  // even the text 0 turns it on. 17592186044415 is 2^44 - 1, the largest MiB count whose shift by
  // 20 bits fits; one more would be 2^64 bytes.
  const Case cases[] = {
      {"<LogFilePrefix>logs/server-</LogFilePrefix>", 0, "", 128 * kMiB, 0, false},
      {"", kNoSuchTag, "No such tag name: LogFilePrefix.", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>10</LogFileSizeLimit>", 0, "", 10 * kMiB,
       0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>10</LogFileSizeLimit>"
       "<RetentionPolicy><Limits><Size>19</Size></Limits></RetentionPolicy>",
       kCheckFailed, "The check parameter Size ended with error.", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>10</LogFileSizeLimit>"
       "<RetentionPolicy><Limits><Size>20</Size></Limits></RetentionPolicy>",
       0, "", 10 * kMiB, 20 * kMiB, false},
      {"<LogFilePrefix>p</LogFilePrefix>"
       "<RetentionPolicy><Limits><Size>255</Size></Limits></RetentionPolicy>",
       kCheckFailed, "The check parameter Size ended with error.", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix>"
       "<RetentionPolicy><Limits><Size>256</Size></Limits></RetentionPolicy>",
       0, "", 128 * kMiB, 256 * kMiB, false},
      {"<LogFilePrefix>p</LogFilePrefix><RetentionPolicy/>", 0, "", 128 * kMiB, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><RetentionPolicy><Limits/></RetentionPolicy>", kNoSuchTag,
       "No such tag name: Size.", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>0</LogFileSizeLimit>"
       "<RetentionPolicy><Limits><Size>0</Size></Limits></RetentionPolicy>",
       0, "", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><UseLocalTime>0</UseLocalTime>", 0, "", 128 * kMiB, 0,
       true},
      // Sizes whose byte count would not fit 64 bits are refused, not wrapped.
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>17592186044416</LogFileSizeLimit>",
       kCheckFailed, "The check parameter LogFileSizeLimit ended with error.", 0, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>17592186044415</LogFileSizeLimit>", 0, "",
       17592186044415 * kMiB, 0, false},
      {"<LogFilePrefix>p</LogFilePrefix><LogFileSizeLimit>1</LogFileSizeLimit>"
       "<RetentionPolicy><Limits><Size>17592186044416</Size></Limits></RetentionPolicy>",
       kCheckFailed, "The check parameter Size ended with error.", 0, 0, false},
  };
  for (const auto& test : cases) {
    BinaryOutputSettings settings;
    uint32_t code = 0;
    const std::string error =
        ErrorOf([&] { LoadBinaryOutput(settings, *Element("Binary", test.content)); }, &code);
    EXPECT_EQ(code, test.code) << test.content;
    // An accepted row expects an empty message, which find locates in any text, so for those rows
    // the code is the real check.
    EXPECT_NE(error.find(test.message), std::string::npos) << test.content << ": " << error;
    // The reader fills the settings as it goes, so an error can leave them half changed: a refused
    // Size is thrown after the new file limit was stored. Nothing is compared then.
    if (test.code != 0) continue;
    EXPECT_EQ(MaskOf(settings.filter), 0xFEu) << test.content;
    EXPECT_EQ(settings.LogFileSizeLimit, test.limit) << test.content;
    EXPECT_EQ(settings.RetentionSize, test.retention) << test.content;
    EXPECT_EQ(settings.UseLocalTime, test.local) << test.content;
  }

  // A retention size already held is raised to two whole files of the new limit.
  BinaryOutputSettings held;
  // There is no Limits element here, so the range check on Size does not run and only the final
  // adjustment acts: 1 MiB is less than 2 * 3 MiB and becomes 6 MiB. A held 0 would stay 0, since
  // it means no limit.
  held.RetentionSize = 1 * kMiB;
  LoadBinaryOutput(held, *Element("Binary",
                                  "<LogFilePrefix>p</LogFilePrefix>"
                                  "<LogFileSizeLimit>3</LogFileSizeLimit>"));
  EXPECT_EQ(held.RetentionSize, 6 * kMiB);

  BinaryOutputSettings settings;
  LoadBinaryOutput(settings, *Element("Binary",
                                      "<Filter><Severity><Errors>Critical</Errors></Severity>"
                                      "</Filter><LogFilePrefix>/var/log/md-</LogFilePrefix>"));
  // Critical alone is the top bit of the level byte.
  EXPECT_EQ(MaskOf(settings.filter), 0x80u);
  EXPECT_EQ(settings.LogFilePrefix, "/var/log/md-");
}

TEST(SettingsTest, Queue) {
  QueueSettings settings;
  LoadQueueSettings(settings, *Element("Queue",
                                       "<OverloadThreshold>100</OverloadThreshold>"
                                       "<HighLoadThreshold>200</HighLoadThreshold>"));
  EXPECT_EQ(settings.OverloadThreshold, 100u);
  EXPECT_EQ(settings.HighLoadThreshold, 200u);  // no relation is enforced

  // Each row leaves out one of the two required keys, and the error must name the missing one.
  // OverloadThreshold is read first, so in the first row it is already stored when the error is
  // thrown.
  const char* const incomplete[][2] = {
      {"<OverloadThreshold>1</OverloadThreshold>", "No such tag name: HighLoadThreshold."},
      {"<HighLoadThreshold>1</HighLoadThreshold>", "No such tag name: OverloadThreshold."},
  };
  for (const auto& row : incomplete) {
    const char* const content = row[0];
    const char* const message = row[1];
    // Built anew for each row, as a failed read may have changed it.
    QueueSettings partial;
    uint32_t code = 0;
    const std::string error =
        ErrorOf([&] { LoadQueueSettings(partial, *Element("Queue", content)); }, &code);
    EXPECT_EQ(code, kNoSuchTag) << content;
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace LoggingLib
