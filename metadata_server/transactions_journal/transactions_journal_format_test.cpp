// The journal header on real files and the record framing on real bytes.
#include "metadata_server/transactions_journal/transactions_journal_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer_serialization.h"
#include "common/crc64.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"

namespace Vardent {
namespace {

using testing::ErrorOf;
using testing::TempDir;
using testing::TestFactory;
using testing::TestTransaction;
using testing::TextHas;
using Bytes = std::vector<unsigned char>;

// Checks the journal's bytes against copies built by hand, so that a writer and a reader wrong in
// the same way would still be caught. The helpers append little-endian integers to byte vectors,
// build a transaction body from them and frame it with a size and a checksum. The framing tests
// run the serializer on memory alone. The header tests put bytes into a real file and pass it to
// Detect, or write a header and compare the file with the expected bytes.
constexpr unsigned char kMagic[] = {0x89, 0xBD, 0xF2, 0x98, 0xFD, 0xBF, 0x41, 0xA6,
                                    0x98, 0x04, 0x63, 0xE2, 0x76, 0x62, 0x4F, 0xF1};

void Append(Bytes& bytes, uint64_t value) {
  // The low byte goes first whatever the host's byte order: 0x1005 becomes 05 10 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The body of a test transaction, as its class writes it after the type id.
Bytes Body(uint64_t type_id, uint64_t index, const std::string& path) {
  // Five integers of 8 bytes and the path: 44 bytes for "/a/b". The type id is part of the body,
  // so both the size field and the checksum cover it.
  Bytes body;
  Append(body, type_id);
  Append(body, index);
  Append(body, 0x1000 + index);  // time
  Append(body, path.size());
  body.insert(body.end(), path.begin(), path.end());
  Append(body, 0xABC);  // lock id
  return body;
}

uint64_t Crc(const Bytes& body) { return Crc64(0, ConstBuffer(body.data(), body.size())); }

// A record with the given size field and checksum field.
Bytes Record(const Bytes& body, uint64_t size, uint64_t checksum) {
  // Size and checksum are taken as given, which lets a case store values that do not fit the body;
  // the overload below derives both from the body.
  Bytes record;
  Append(record, size);
  Append(record, checksum);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}
Bytes Record(const Bytes& body) { return Record(body, body.size(), Crc(body)); }

// The left side is taken by value, so appending to it leaves the caller's bytes as they were.
Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

std::string Hex(uint64_t value) {
  // Room for the 16 digits of a full 64-bit value and the closing null.
  char text[17];
  std::snprintf(text, sizeof text, "%lX", value);
  return text;
}

std::shared_ptr<Serializer<TransactionsJournalFormat::JournalObject>> MakeTestSerializer() {
  // The digest and the first index are arbitrary here, since MakeSerializer reads neither.
  return TransactionsJournalFormat::Version4(SnapshotDigest{}, 1).MakeSerializer(TestFactory());
}

TEST(JournalFramingTest, RecordsOnRealBytes) {
  const Bytes good = Body(TestTransaction::kTypeId, 5, "/a/b");
  Bytes flipped = good;
  // Byte 20 lies in the time field (bytes 16 to 23), so the size and the type id stay valid and
  // the checksum alone can give the change away.
  flipped[20] ^= 0x01;
  Bytes extra = good;  // three bytes its reader leaves
  extra.insert(extra.end(), {1, 2, 3});
  // Cutting 4 of the 44 bytes leaves 40, with half of the lock id gone.
  const Bytes short_body(good.begin(), good.end() - 4);  // its reader takes 4 more
  const Bytes whole = Record(good);
  const Bytes ones(4096, 0xFF);
  Bytes near_limit;
  // A length check that computes S + 8 in 64 bits would get 0 here and accept the record, so the
  // case needs a size this close to the limit.
  Append(near_limit, 0xFFFFFFFFFFFFFFF8);  // S + 8 wraps to 0
  near_limit.resize(4096, 0xFF);

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // null: no error
    bool object;        // with no error: whether a transaction is read
  };
  // The expected value is the one stored in the record, the found value the one computed from the
  // body. These strings must outlive the cases, which keep only pointers into them.
  const std::string checksum_text = "Object checksum mismatch: expected 0x" + Hex(Crc(good)) +
                                    ", found 0x" + Hex(Crc(flipped)) + ". ";
  const std::string more_text = "Object size mismatch: expected " +
                                std::to_string(short_body.size()) + ", deserialized " +
                                std::to_string(good.size()) + ". ";
  const std::string fewer_text = "Object size mismatch: expected " + std::to_string(extra.size()) +
                                 ", deserialized " + std::to_string(good.size()) + ". ";
  // Three outcomes are told apart: no record here (null, no error), a damaged record (error) and a
  // transaction. The whole record is 8 + 8 + 44 = 60 bytes; with one byte cut, 51 follow the size
  // field where 52 are needed, so it counts as no record. In the zero size case a good record
  // follows the zeros and must not be searched for. The short body is followed by 16 zeros so that
  // its reader finds the 4 bytes it takes beyond the 40, and the size comparison is what fails.
  const Case cases[] = {
      {"empty", {}, nullptr, false},
      {"shorter than a size field", Bytes(whole.begin(), whole.begin() + 7), nullptr, false},
      {"shorter than S + 8 after the size", Bytes(whole.begin(), whole.end() - 1), nullptr, false},
      {"zero size", Bytes(64, 0) + Record(good), nullptr, false},
      {"all ones", ones, nullptr, false},
      {"size wrapping S + 8", near_limit, nullptr, false},
      {"bad checksum", Record(flipped, flipped.size(), Crc(good)), checksum_text.c_str(), false},
      {"type id 0", Record(Body(0, 5, "/a/b")), nullptr, false},
      {"unknown type", Record(Body(12345, 5, "/a/b")), "Unknown object type: 12345. ", false},
      {"reader takes fewer", Record(extra), fewer_text.c_str(), false},
      {"reader takes more", Record(short_body) + Bytes(16, 0), more_text.c_str(), false},
      {"whole record", whole + Bytes(4096, 0), nullptr, true},
  };
  const auto serializer = MakeTestSerializer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstBuffer buffer(c.bytes.data(), c.bytes.size());
    if (c.error != nullptr) {
      // The lambda captures the buffer by reference, so the checks below see the position the
      // failed call left behind.
      const Error error = ErrorOf([&] { serializer->Deserialize(buffer); });
      EXPECT_EQ(error.GetCode(), 0x980836u);
      EXPECT_TRUE(TextHas(error, std::string("(Deserialize) ") + c.error));
      EXPECT_EQ(buffer.GetData(), c.bytes.data());  // still at the damaged record
      EXPECT_EQ(buffer.GetSize(), c.bytes.size());
      continue;
    }
    const auto object = serializer->Deserialize(buffer);
    if (!c.object) {
      EXPECT_EQ(object, nullptr);
      // An unchanged size shows that finding no record consumes nothing.
      EXPECT_EQ(buffer.GetSize(), c.bytes.size());
      continue;
    }
    ASSERT_NE(object, nullptr);
    const auto& read = dynamic_cast<const TestTransaction&>(*object);
    EXPECT_EQ(read.GetIndex(), 5u);
    EXPECT_EQ(read.GetTime(), 0x1005u);
    EXPECT_EQ(read.path, "/a/b");
    EXPECT_EQ(read.lock_id, 0xABCu);
    EXPECT_EQ(buffer.GetSize(), 4096u);  // at the next record
    // The next 8 bytes are zero, and a zero size ends the journal without an error.
    EXPECT_EQ(serializer->Deserialize(buffer), nullptr);
  }
}

TEST(JournalFramingTest, RoundTripWritesExactlyGetSizeBytes) {
  const auto serializer = MakeTestSerializer();
  Bytes page(4096, 0);
  MutableBuffer writer(page.data(), page.size());
  std::vector<uint64_t> sizes;
  for (uint64_t index = 1; index <= 3; ++index) {
    TestTransaction transaction;
    transaction.SetIndex(index);
    transaction.path = std::string(index * 10, 'p');
    // The complement sets nearly all the high bits (~1 is 0xFFFFFFFFFFFFFFFE), so a lock id cut to
    // fewer bytes would not compare equal.
    transaction.lock_id = ~index;
    const uint64_t before = writer.GetSize();
    serializer->Serialize(transaction, writer);
    EXPECT_EQ(before - writer.GetSize(), serializer->GetSize(transaction));
    // The 24 bytes are the size field, the checksum and the type id, 8 each. The size field counts
    // the type id but not itself or the checksum, hence the 8 added below.
    EXPECT_EQ(serializer->GetSize(transaction), transaction.GetSize() + 24);
    sizes.push_back(transaction.GetSize() + 8);
  }
  // The first record's fields, as stored.
  uint64_t stored_size = 0;
  std::memcpy(&stored_size, page.data(), 8);
  EXPECT_EQ(stored_size, sizes[0]);

  ConstBuffer reader(page.data(), page.size());
  for (uint64_t index = 1; index <= 3; ++index) {
    const auto object = serializer->Deserialize(reader);
    ASSERT_NE(object, nullptr);
    const auto& read = dynamic_cast<const TestTransaction&>(*object);
    EXPECT_EQ(read.GetIndex(), index);
    EXPECT_EQ(read.path, std::string(index * 10, 'p'));
    EXPECT_EQ(read.lock_id, ~index);
  }
  EXPECT_EQ(serializer->Deserialize(reader), nullptr);  // the page's zero tail
}

TEST(JournalFramingTest, SerializeIntoTooSmallABufferLeavesItUnchanged) {
  const auto serializer = MakeTestSerializer();
  TestTransaction transaction;
  transaction.path = "/x";
  // One byte less than the record needs, the closest size that must still be refused.
  Bytes bytes(serializer->GetSize(transaction) - 1);
  MutableBuffer writer(bytes.data(), bytes.size());
  EXPECT_EQ(ErrorOf([&] { serializer->Serialize(transaction, writer); }).GetCode(), 0x980834u);
  EXPECT_EQ(writer.GetSize(), bytes.size());
}

class JournalHeaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<File> WriteFile(const Bytes& bytes) {
    // O_TRUNC empties the file on each call, so a test can call this in a loop under the same name
    // without leftovers of a longer case.
    auto file = std::make_shared<LinuxFile>(dir_ / "journal", O_RDWR | O_CREAT | O_TRUNC);
    if (!bytes.empty()) file->Write(0, ConstBuffer(bytes.data(), bytes.size()));
    return file;
  }
  static Bytes Header(uint64_t version) {
    Bytes header(kMagic, kMagic + sizeof kMagic);
    Append(header, version);
    // Digest, first index and far flush base all stay zero; these cases are decided by size, magic
    // and version.
    header.resize(4096, 0);
    return header;
  }

  TempDir dir_;
};

TEST_F(JournalHeaderTest, DetectRefusesWhatIsNoJournal) {
  Bytes bad_magic = Header(4);
  // Byte 9 turns from 0x04 to 0x44 while the version stays 4, so nothing but the magic comparison
  // can refuse this file.
  bad_magic[9] ^= 0x40;
  const Bytes good = Header(4);
  const std::string invalid =
      "(Detect) Invalid file or unsupported transaction log file format version.";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // A bad size or magic gives the general text, whereas an unknown version is named in the
  // message, which shows that the magic was accepted first.
  const Case cases[] = {
      {"empty", {}, invalid},
      {"4095 bytes", Bytes(good.begin(), good.end() - 1), invalid},
      {"bad magic", bad_magic, invalid},
      {"version 5", Header(5), "(Detect) Unsupported transaction log file format version: 5."},
      {"version 0", Header(0), "(Detect) Unsupported transaction log file format version: 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = ErrorOf([&] { TransactionsJournalFormat::Detect(WriteFile(c.bytes)); });
    EXPECT_EQ(error.GetCode(), 0x98004Eu);
    EXPECT_TRUE(TextHas(error, c.text));
  }
}

TEST_F(JournalHeaderTest, DetectReadsVersion3) {
  Bytes header(kMagic, kMagic + sizeof kMagic);
  Append(header, 3);
  Append(header, 123456);              // snapshot size
  Append(header, 0xFEDCBA9876543210);  // snapshot CRC
  Append(header, 77);                  // first index
  header.resize(4096, 0xEE);           // never looked at
  const auto format = TransactionsJournalFormat::Detect(WriteFile(header));
  EXPECT_EQ(format->GetVersion(), 3u);
  EXPECT_EQ(format->GetHeaderSize(), 4096u);
  EXPECT_EQ(format->GetFirstIndex(), 77u);
  const auto state = format->GetDatabaseState();
  EXPECT_EQ(state.type, 1u);
  // Bytes 24 to 39 of the file, size then CRC, must reappear unchanged at the start of the state's
  // data.
  EXPECT_TRUE(std::equal(header.begin() + 24, header.begin() + 40, state.data.begin()));
}

TEST_F(JournalHeaderTest, Version4HeaderIsWrittenAndReadBack) {
  SnapshotDigest digest;
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered digest would not
  // match.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  const auto file = WriteFile({});
  TransactionsJournalFormat::Version4(digest, 0x0102030405060708).WriteHeader(file);

  Bytes expected(kMagic, kMagic + sizeof kMagic);
  Append(expected, 4);
  // The digest is copied as raw bytes, unlike the integers around it, which go through Append.
  expected.insert(expected.end(), digest.begin(), digest.end());
  Append(expected, 0x0102030405060708);
  expected.resize(4096, 0);
  const std::string written = testing::ReadFile(dir_ / "journal");
  // Comparing the whole file also proves its length of 4096 and the zeros from offset 64 on, where
  // the default far flush base of 0 is stored.
  EXPECT_EQ(written, std::string(expected.begin(), expected.end()));

  const auto format = TransactionsJournalFormat::Detect(file);
  EXPECT_EQ(format->GetVersion(), 4u);
  EXPECT_EQ(format->GetFirstIndex(), 0x0102030405060708u);
  EXPECT_EQ(format->GetDatabaseState().type, 2u);
  EXPECT_EQ(format->GetDatabaseState().data, digest);
  // Written before the far flush base existed: zeros, read as none.
  EXPECT_EQ(format->GetFarFlushBase(), 0u);
  // A header alone holds no records.
  const auto serializer = format->MakeSerializer(TestFactory());
  ConstBuffer rest;
  EXPECT_EQ(serializer->Deserialize(rest), nullptr);
}

TEST_F(JournalHeaderTest, Version4FarFlushBaseFollowsTheFirstIndex) {
  const auto file = WriteFile({});
  TransactionsJournalFormat::Version4(SnapshotDigest{}, 1000007, 0x1122334455667788)
      .WriteHeader(file);
  const std::string written = testing::ReadFile(dir_ / "journal");
  Bytes base;
  Append(base, 0x1122334455667788);
  // Offset 64 follows from 16 + 8 + 32 + 8: magic, version, digest and first index.
  EXPECT_EQ(written.substr(64, 8), std::string(base.begin(), base.end()));
  // The search starts at 72, right after the base, and finding nothing means that the rest of the
  // header is zero.
  EXPECT_EQ(written.find_first_not_of('\0', 72), std::string::npos);
  const auto format = TransactionsJournalFormat::Detect(file);
  EXPECT_EQ(format->GetFirstIndex(), 1000007u);
  EXPECT_EQ(format->GetFarFlushBase(), 0x1122334455667788u);
}

}  // namespace
}  // namespace Vardent
