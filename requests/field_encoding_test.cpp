// Every field type on the wire: exact bytes written, values read back, with
// exact reads and with the read-ahead buffer; random values in random
// splits; hostile length prefixes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "connection_manager/encoded_name_list.h"
#include "connection_manager/task_test_util.h"
#include "requests/file_info.h"
#include "trace/formatter.h"

namespace Vardent::testing {
namespace {

// Checks the byte layout of request fields by moving values between the task classes and a raw
// descriptor that plays the peer. A row from `Cases` pairs expected bytes with two closures, one
// queuing writes and one queuing reads, and the fixture's `Encode` and `Decode` run them through
// tie tasks under a `TestRoot`. Rows in a test share one connection, so bytes left over by one row
// disturb the next. The fixture's bool parameter picks exact reads or the read-ahead stream. File
// regions, random values and short transfers have tests of their own, and the name list test
// compares gathered bytes without a connection.
enum class OneByteState : uint8_t { kMaster = 2 };

using Digest = std::array<uint8_t, 32>;
using U64Map = std::map<std::string, uint64_t>;
using U64MultiMap = std::multimap<std::string, uint64_t>;
using InfoMap = std::map<std::string, FileInfo>;
using OldInfoMap = std::map<std::string, Deprecated::FileInfo>;

// One row: values written in order give `wire`; reading `wire` gives them back.
struct FieldCase {
  // Appears in failure messages only.
  std::string name;
  // Raw bytes, already converted from hex. Empty for the random row, whose bytes are captured from
  // the sender instead.
  std::string wire;
  // Appends the values to the tie task; they live as long as the function.
  std::function<void(SendTieTask&)> write;
  // Queues reads into fresh storage; the returned check compares it.
  std::function<std::function<bool()>(ReceiveTieTask&)> read;
};

// The argument types select the wire form, so callers spell them out: `uint16_t{258}` gives `02
// 01`, and text must be a `std::string` because a literal would be deduced as a pointer.
template <class... Values>
FieldCase Case(std::string name, std::string hex, Values... values) {
  // Both closures, and any copies of the row, share this one tuple, which therefore outlives the
  // call.
  auto stored = std::make_shared<std::tuple<Values...>>(values...);
  return FieldCase{std::move(name), Bytes(hex),
                   [stored](SendTieTask& tie) {
                     // The comma fold runs left to right, so values are queued in argument order,
                     // which is the order on the wire.
                     std::apply([&tie](const Values&... v) { (tie.Write(v), ...); }, *stored);
                   },
                   [stored](ReceiveTieTask& tie) -> std::function<bool()> {
                     // Starts with zero numbers and empty containers, so nothing can match by
                     // being left over. The returned check co-owns this storage, so the caller
                     // must hold the check until the receive has finished.
                     auto fresh = std::make_shared<std::tuple<Values...>>();
                     std::apply([&tie](Values&... v) { (tie.Read(v), ...); }, *fresh);
                     return [stored, fresh] { return *stored == *fresh; };
                   }};
}

// Each copy ends in a space, so results can be joined with further hex text directly.
std::string Repeat(const std::string& hex, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += hex + " ";
  return all;
}

// Eight different values, so that two swapped fields would show in the bytes.
const FileInfo kInfo{1, 2, 3, 4, 5, 6, 7, 8};
// 39 bytes: three times 8, then 4, 1, 1, 1 and 8. A plain memory copy would also carry the gap
// before the last field.
const std::string kInfoWire =
    "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 04 00 00 00 05 06 "
    "07 08 00 00 00 00 00 00 00";
// The values of `kInfo` without the third and the seventh, which this record lacks.
const Deprecated::FileInfo kOldInfo{1, 2, 4, 5, 6, 8};
const std::string kOldInfoWire =
    "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 04 00 00 00 05 06 08 00 00 00 00 00 00 00";

std::vector<FieldCase> Cases() {
  Digest digest;
  std::string digest_hex;
  // Fills the array and its hex text together, 00 to 1f, so a reversed or shifted array would be
  // noticed.
  for (int i = 0; i < 32; ++i) {
    digest[i] = static_cast<uint8_t>(i);
    // Two digits, a space and the terminator fill the four chars exactly.
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x ", i);
    digest_hex += hex;
  }
  // Containers are a uint32 count followed by the elements, and strings a uint32 length followed
  // by the characters. The map row lists "b" first but expects "a" first, since the map sorts its
  // keys. The multimap keeps equal keys in insertion order, so 1 comes before 2.
  return {
      Case("string then uint16", "03 00 00 00 61 62 63 02 01", std::string("abc"), uint16_t{258}),
      Case("uint8", "ab", uint8_t{0xab}),
      Case("uint32", "04 03 02 01", uint32_t{0x01020304}),
      Case("uint64", "08 07 06 05 04 03 02 01", uint64_t{0x0102030405060708}),
      Case("one-byte state", "02", OneByteState::kMaster),
      Case("32-byte array", digest_hex, digest),
      Case("DirStatistics",
           Repeat("01 00 00 00 00 00 00 00", 1) + Repeat("02 00 00 00 00 00 00 00", 1) +
               Repeat("03 00 00 00 00 00 00 00", 1),
           DirStatistics{1, 2, 3}),
      Case("empty string", "00 00 00 00", std::string()),
      Case("vector of u32", "02 00 00 00 01 00 00 00 02 00 00 00", std::vector<uint32_t>{1, 2}),
      Case("vector of u64", "03 00 00 00 " + Repeat("07 00 00 00 00 00 00 00", 3),
           std::vector<uint64_t>{7, 7, 7}),
      Case("empty vector", "00 00 00 00", std::vector<uint64_t>()),
      Case("vector of strings", "02 00 00 00 01 00 00 00 61 00 00 00 00",
           std::vector<std::string>{"a", ""}),
      Case("FileInfo", kInfoWire, kInfo),
      Case("old FileInfo", kOldInfoWire, kOldInfo),
      Case("map of u64, ascending keys",
           "02 00 00 00 01 00 00 00 61 01 00 00 00 00 00 00 00 01 00 00 00 62 02 00 00 00 00 00 "
           "00 00",
           U64Map{{"b", 2}, {"a", 1}}),
      Case("multimap of u64",
           "02 00 00 00 01 00 00 00 61 01 00 00 00 00 00 00 00 01 00 00 00 61 02 00 00 00 00 00 "
           "00 00",
           U64MultiMap{{"a", 1}, {"a", 2}}),
      Case("empty map", "00 00 00 00", U64Map()),
      Case("map of FileInfo", "01 00 00 00 01 00 00 00 66 " + kInfoWire, InfoMap{{"f", kInfo}}),
      Case("map of old FileInfo", "01 00 00 00 01 00 00 00 66 " + kOldInfoWire,
           OldInfoMap{{"f", kOldInfo}}),
  };
}

class FieldEncodingTest : public ChainTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Sends the row's values through a tie task; returns the bytes the peer got.
  std::string Encode(const FieldCase& row) {
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<SendTieTask>();
    row.write(*tie);
    root->AddTask(tie);
    // The peer reads only after the send has completed, so a row used here must fit in the socket
    // buffers. Larger values need a concurrent reader, as in the random test.
    EXPECT_EQ(Run(root, Stream(GetParam())).code, 0u) << row.name;
    // Takes only the expected number of bytes. A surplus would shift the next row or, after the
    // last one, fail the `NothingMore` check.
    return ReadRaw(raw_, row.wire.size());
  }
  // The peer sends the bytes; the values read back must equal the row's.
  bool Decode(const FieldCase& row, const std::string& bytes, size_t chunk) {
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<ReceiveTieTask>();
    // Queues the reads, so it has to come before the run. Holding `check` also keeps the
    // destination storage alive while the task fills it.
    std::function<bool()> check = row.read(*tie);
    root->AddTask(tie);
    // Writes from a second thread so that values larger than the socket buffers cannot block the
    // peer before anyone receives.
    std::thread writer([this, &bytes, chunk] { WriteRaw(raw_, bytes, chunk); });
    const Outcome outcome = Run(root, Stream(GetParam()));
    writer.join();
    EXPECT_EQ(outcome.code, 0u) << row.name << ": " << outcome.text;
    return check();
  }
};

TEST_P(FieldEncodingTest, EveryFieldTypeHasItsExactBytesAndReadsBack) {
  for (const FieldCase& row : Cases()) {
    EXPECT_EQ(Encode(row), row.wire) << row.name;
    EXPECT_TRUE(Decode(row, row.wire, SIZE_MAX)) << row.name;
  }
  EXPECT_TRUE(NothingMore(raw_));
}

// Two parts sent together: the second reader gets what the first one's
// read-ahead took beyond its own fields.
TEST_P(FieldEncodingTest, ConsecutiveReadersShareTheConnectionsBytes) {
  // 17 bytes in one write: 9 for the first reader (4 + 3 + 2) and 8 for the second. With
  // read-ahead, the first run may already have taken all 17 off the socket.
  WriteRaw(raw_, Bytes("03 00 00 00 61 62 63 02 01 05 00 00 00 00 00 00 00"));
  std::string text;
  uint16_t number = 0;
  uint64_t next = 0;
  auto first = std::make_shared<TestRoot>();
  auto tie = std::make_shared<ReceiveTieTask>();
  tie->Read(text);
  tie->Read(number);
  first->AddTask(tie);
  ASSERT_EQ(Run(first, Stream(GetParam())).code, 0u);
  auto second = std::make_shared<TestRoot>();
  auto second_tie = std::make_shared<ReceiveTieTask>();
  second_tie->Read(next);
  second->AddTask(second_tie);
  ASSERT_EQ(Run(second, Stream(GetParam())).code, 0u);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(number, 258);
  EXPECT_EQ(next, 5u);
}

// A map keeps what it held and the first of duplicate keys; a vector and a
// string are replaced.
TEST_P(FieldEncodingTest, DecodingAddsToMapsAndReplacesVectorsAndStrings) {
  U64Map map{{"z", 9}};
  U64MultiMap multimap{{"a", 0}};
  std::vector<uint32_t> vector{4, 5, 6};
  std::string text = "old text";
  auto root = std::make_shared<TestRoot>();
  auto tie = std::make_shared<ReceiveTieTask>();
  tie->Read(map);
  tie->Read(multimap);
  tie->Read(vector);
  tie->Read(text);
  root->AddTask(tie);
  const std::string pair_a1 = "01 00 00 00 61 01 00 00 00 00 00 00 00 ";
  const std::string pair_a2 = "01 00 00 00 61 02 00 00 00 00 00 00 00 ";
  std::thread writer([&] {
    // Both maps announce two pairs, the duplicate key included. Then come a vector of one element,
    // 7, and a string of length 1, "x".
    WriteRaw(raw_, Bytes("02 00 00 00 " + pair_a1 + pair_a2 + "02 00 00 00 " + pair_a1 + pair_a2 +
                         "01 00 00 00 07 00 00 00 01 00 00 00 78"));
  });
  ASSERT_EQ(Run(root, Stream(GetParam())).code, 0u);
  writer.join();
  EXPECT_EQ(map, (U64Map{{"a", 1}, {"z", 9}}));
  EXPECT_EQ(multimap, (U64MultiMap{{"a", 0}, {"a", 1}, {"a", 2}}));
  EXPECT_EQ(vector, std::vector<uint32_t>{7});
  EXPECT_EQ(text, "x");
}

TEST_P(FieldEncodingTest, FileRegionTravelsAfterItsLengthAndSizesTheFile) {
  TempDir dir;
  auto source = std::make_shared<LinuxFile>(dir / "source", O_RDWR | O_CREAT);
  source->Write(0, ConstBuffer("..xyz", 5));
  // Start 5 is the end of the five-byte source and gives an empty region; start 2 leaves "xyz".
  for (const uint64_t start : {5, 2}) {
    const bool empty = start == 5;
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<SendTieTask>();
    tie->Write(FileRegion(source, start));
    root->AddTask(tie);
    ASSERT_EQ(Run(root, Stream(GetParam())).code, 0u);
    const std::string wire =
        empty ? Bytes("00 00 00 00 00 00 00 00") : Bytes("03 00 00 00 00 00 00 00 78 79 7a");
    EXPECT_EQ(ReadRaw(raw_, wire.size()), wire);

    // Received at offset 1 of a file that held other bytes: it ends there.
    auto target = std::make_shared<LinuxFile>(dir / "target", O_RDWR | O_CREAT | O_TRUNC);
    target->Write(0, ConstBuffer("abcdefgh", 8));
    auto receiver = std::make_shared<TestRoot>();
    auto receive_tie = std::make_shared<ReceiveTieTask>();
    FileRegion region(target, 1);
    receive_tie->Read(region);
    uint8_t after = 0;
    // A field behind the region shows that the receiver stops at the announced length and goes on
    // with the next field.
    receive_tie->Read(after);
    receiver->AddTask(receive_tie);
    WriteRaw(raw_, wire + Bytes("2a"));
    ASSERT_EQ(Run(receiver, Stream(GetParam())).code, 0u);
    EXPECT_EQ(after, 0x2a);
    // Three bytes at offset 1 turn "abcdefgh" into "axyz", cutting the old tail. A region of
    // length 0 leaves the file uncut.
    EXPECT_EQ(ReadFile(dir / "target"), empty ? "abcdefgh" : "axyz");
  }
}

TEST_P(FieldEncodingTest, ReceivedRegionBeyondTheLargestOffsetFailsBeforeTheFileChanges) {
  TempDir dir;
  auto target = std::make_shared<LinuxFile>(dir / "target", O_RDWR | O_CREAT);
  target->Write(0, ConstBuffer("abc", 3));
  auto root = std::make_shared<TestRoot>();
  auto tie = std::make_shared<ReceiveTieTask>();
  FileRegion region(target, 2);
  tie->Read(region);
  root->AddTask(tie);
  // The length is the largest signed 64-bit value. It is in range alone, but not once the region's
  // start, 2, is added. No content follows, so the failure must come from the length itself.
  WriteRaw(raw_, Bytes("ff ff ff ff ff ff ff 7f"));
  const Outcome outcome = Run(root, Stream(GetParam()));
  EXPECT_EQ(outcome.code, 0x980001u);
  EXPECT_EQ(ReadFile(dir / "target"), "abc");
}

// A region of several pieces travels whole; one cut short leaves the file
// ending after the pieces that arrived whole, where a retry resumes.
TEST_P(FieldEncodingTest, RegionCutShortKeepsItsWholePieces) {
  TempDir dir;
  constexpr uint64_t kStart = 5;
  // Three whole pieces and a short fourth.
  const uint64_t length = 3 * kFilePieceBytes + 100;
  std::string body(length, '\0');
  // The second term shifts the pattern every 4096 bytes, so neighbouring blocks differ and a
  // misplaced one is noticed.
  for (uint64_t i = 0; i < length; ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  auto source = std::make_shared<LinuxFile>(dir / "source", O_RDWR | O_CREAT);
  source->Write(0, ConstBuffer(body.data(), body.size()));
  auto root = std::make_shared<TestRoot>();
  auto tie = std::make_shared<SendTieTask>();
  tie->Write(FileRegion(source, 0));
  root->AddTask(tie);
  // Started without waiting, because the peer has to drain the connection while this much data is
  // being sent.
  Awaited sent;
  root->BeginExecute(Stream(GetParam()), sent.Get());
  std::string wire = ReadRaw(raw_, 8 + length);
  ASSERT_EQ(sent.Wait().code, 0u);
  ASSERT_EQ(wire.substr(8), body);

  auto target = std::make_shared<LinuxFile>(dir / "target", O_RDWR | O_CREAT);
  target->Write(0, ConstBuffer("head!", kStart));
  auto receiver = std::make_shared<TestRoot>();
  auto receive_tie = std::make_shared<ReceiveTieTask>();
  FileRegion region(target, kStart);
  receive_tie->Read(region);
  receiver->AddTask(receive_tie);
  // Two pieces and a half, then the peer goes.
  WriteRaw(raw_, wire.substr(0, 8 + 2 * kFilePieceBytes + kFilePieceBytes / 2));
  // Ends the peer's stream, so the receiver sees a disconnection instead of waiting for the rest
  // of the announced length.
  shutdown(raw_, SHUT_WR);
  EXPECT_NE(Run(receiver, Stream(GetParam())).code, 0u);
  // The half piece is dropped: the file ends at 5 + 2 * `kFilePieceBytes`.
  EXPECT_EQ(ReadFile(dir / "target"), "head!" + body.substr(0, 2 * kFilePieceBytes));
}

// Random values of every type, sent in 1-byte writes, random pieces and all
// at once, decode equal.
TEST_P(FieldEncodingTest, RandomValuesInRandomSplitsDecodeEqual) {
  // Fixed seeds, one per stream kind, so that a failing round can be repeated.
  std::mt19937_64 random(GetParam() ? 7 : 11);
  // Length 0 to `most` inclusive, with arbitrary byte values, zero among them.
  auto text = [&random](size_t most) {
    std::string value(random() % (most + 1), '\0');
    for (char& c : value) c = static_cast<char>(random());
    return value;
  };
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> strings(random() % 40);
    for (auto& s : strings) s = text(300);
    std::vector<uint64_t> numbers(random() % 20000);
    for (auto& n : numbers) n = random();
    U64MultiMap multimap;
    InfoMap infos;
    for (int i = 0, n = static_cast<int>(random() % 30); i < n; ++i) {
      // Keys of at most three bytes may be empty or repeat, which the multimap has to carry.
      multimap.emplace(text(3), random());
      infos.emplace(text(10), FileInfo{random(), random(), random(),
                                       static_cast<uint32_t>(random()), 1, 2, 3, random()});
    }
    // 70000 % 65537 is 4463, the longest text drawn here. The expected bytes stay empty because
    // this row is checked only by reading back what was sent.
    const FieldCase row = Case("random", "", text(70000 % 65537), static_cast<uint8_t>(random()),
                               strings, numbers, multimap, infos, static_cast<uint32_t>(random()));
    auto root = std::make_shared<TestRoot>();
    auto tie = std::make_shared<SendTieTask>();
    row.write(*tie);
    root->AddTask(tie);
    // The peer reads while the send runs, until the send has finished and
    // nothing more comes.
    std::string wire;
    std::atomic<bool> sent{false};
    std::thread reader([&] {
      for (;;) {
        // Loaded before the read on purpose. If it were loaded afterwards, the last bytes could
        // arrive between an empty read and the load, and the loop would end without them.
        const bool finished = sent.load();
        const std::string piece = ReadSome(raw_, 20);
        wire += piece;
        if (piece.empty() && finished) return;
      }
    });
    ASSERT_EQ(Run(root, Stream(GetParam())).code, 0u);
    sent = true;
    reader.join();
    // Rounds 0, 3, 6 and 9 use single bytes, rounds 1, 4, 7 and 10 pieces of 1 to 5000 bytes, and
    // the others one write.
    const size_t split = round % 3 == 0 ? 1 : round % 3 == 1 ? 1 + random() % 5000 : SIZE_MAX;
    EXPECT_TRUE(Decode(row, wire, split)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(ExactAndReadAhead, FieldEncodingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "Exact"; });

// The bytes of the gather send a tie task holds.
std::string GatheredBytes(const SendTieTask& tie) {
  // Joins the pieces in order, so two tasks compare equal even when they divide the same bytes
  // differently.
  std::string bytes;
  const GatherList* pieces = tie.GetPieces();
  for (size_t i = 0; i < pieces->size(); ++i) {
    const ConstBuffer& piece = pieces->data()[i];
    bytes.append(static_cast<const char*>(piece.GetData()), piece.GetSize());
  }
  return bytes;
}

// A listing built in wire form leaves byte for byte as the map of the same
// names, whether its entries are copied or referred to.
TEST(EncodedNameListTest, WritesTheBytesOfTheSameMap) {
  U64Map large;
  for (int i = 0; i < 5000; ++i) {
    // The number at the end keeps all 5000 names distinct, such as "a0" for 0. The product wraps
    // in unsigned arithmetic, which is well defined.
    large.emplace(std::string(1 + i % 90, static_cast<char>('a' + i % 26)) + std::to_string(i),
                  0x0102030405060708ull * i);
  }
  // Names compare as unsigned bytes: "B" (0x42), "a" (0x61), "ab", then the name starting with
  // 0xC3. The 300-character name needs two bytes of its length prefix, `2c 01 00 00`.
  const std::vector<std::pair<std::string, U64Map>> cases = {
      {"empty", {}},
      {"one empty name", {{"", 7}}},
      {"unsigned order", {{"B", 4}, {"a", 1}, {"ab", 3}, {"\xC3\xA9", 2}}},
      {"long names", {{std::string(65, 'x'), 1}, {std::string(300, 'y'), 2}, {"z", 3}}},
      {"large", large},
  };
  for (const auto& [name, map] : cases) {
    SendTieTask expected;
    expected.Write(map);
    EncodedNameList<uint64_t> list;
    // Appends in the map's ascending order, the sequence in which the map itself is written.
    for (const auto& [key, value] : map) list.Append(key, value);
    SendTieTask written;
    written.Write(list);
    EXPECT_EQ(list.size(), map.size()) << name;
    EXPECT_EQ(GatheredBytes(written), GatheredBytes(expected)) << name;
  }
}

}  // namespace
}  // namespace Vardent::testing
