// Snapshot hashing while written, bound mappings and snapshot file names.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "metadata_server/transactions_journal/bound_mapping.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "metadata_server/transactions_journal/sha_calculating_file.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"

namespace Vardent {
namespace {

using testing::ErrorOf;
using testing::Sha256;
using testing::TempDir;
using testing::TextHas;

// Tests the hashing wrapper on a real file in a temporary directory, then bound mappings and the
// name builders on their own. The fixture's callback appends to released_, which shows both when a
// release happened and with which digest. Members are declared in order of dependence, and
// destruction reverses it: the wrapper goes before the file it refers to and the list it fills.
class ShaCalculatingFileTest : public ::testing::Test {
 protected:
  ShaCalculatingFileTest()
      : file_(std::make_shared<LinuxFile>(dir_ / "snapshot", O_RDWR | O_CREAT | O_EXCL)),
        wrapper_(std::make_unique<ShaCalculatingFile>(
            *file_, [this](const SnapshotDigest& digest) { released_.push_back(digest); })) {}

  // Writes `data` front to back in pieces of unequal sizes.
  void WriteInPieces(const std::string& data) {
    uint64_t offset = 0;
    // Pieces grow as 1, 4, 13, 40 and so on, and the last is clipped to what is left: 100000 bytes
    // take eleven writes, the final one 55719 bytes long.
    for (uint64_t piece = 1; offset < data.size(); piece = piece * 3 + 1) {
      const uint64_t size = std::min<uint64_t>(piece, data.size() - offset);
      wrapper_->Write(offset, ConstBuffer(data.data() + offset, size));
      offset += size;
    }
  }

  TempDir dir_;
  std::vector<SnapshotDigest> released_;  // outlives the wrapper that fills it
  std::shared_ptr<File> file_;
  std::unique_ptr<ShaCalculatingFile> wrapper_;
};

TEST_F(ShaCalculatingFileTest, DigestIsTheSha256OfTheFileAndReleaseFollowsTheLastHolder) {
  std::string data(100000, '\0');
  // i * 7 alone repeats every 256 bytes; the slow term makes the pattern drift, so byte 0 is 0 but
  // byte 256 is 1, and misplaced blocks show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  WriteInPieces(data);
  EXPECT_EQ(testing::ReadFile(dir_ / "snapshot"), data);  // every write reached the file

  std::shared_ptr<MemoryBuffer> mapping = wrapper_->MapForRead(0, data.size());
  EXPECT_EQ(wrapper_->GetDigest(), Sha256(data));
  EXPECT_EQ(wrapper_->GetMapping(), mapping);
  ASSERT_EQ(mapping->GetSize(), data.size());
  EXPECT_EQ(std::memcmp(mapping->GetData(), data.data(), data.size()), 0);

  wrapper_.reset();  // the wrapper's copy goes; the caller's still holds
  EXPECT_TRUE(released_.empty());
  EXPECT_EQ(std::memcmp(mapping->GetData(), data.data(), data.size()), 0);
  mapping.reset();
  // Exactly one entry: two holders existed, but release must not run for each.
  ASSERT_EQ(released_.size(), 1u);
  EXPECT_EQ(released_[0], Sha256(data));
}

TEST_F(ShaCalculatingFileTest, MappingForWritingIsRefused) {
  const Error error = ErrorOf([&] { wrapper_->MapForWrite(0, 4096); });
  EXPECT_EQ(error.GetCode(), 0x980001u);
  EXPECT_TRUE(TextHas(error, "(MapForWrite) Invalid usage."));
}

using ShaCalculatingFileDeathTest = ShaCalculatingFileTest;

TEST_F(ShaCalculatingFileDeathTest, OrderOfUseIsABrokenInvariantWhenWrong) {
  // The statement runs in a child process, so its death leaves this wrapper usable for the steps
  // below.
  EXPECT_DEATH(wrapper_->GetDigest(), "Function: 'GetDigest'");
  const std::string page(4096, 'p');
  wrapper_->Write(0, ConstBuffer(page.data(), page.size()));
  // Done outside a death check, because the parent's own wrapper has to be finalized for the next
  // two.
  wrapper_->MapForRead(0, page.size());
  EXPECT_DEATH(wrapper_->Write(0, ConstBuffer(page.data(), 1)), "Function: 'Write'");
  EXPECT_DEATH(wrapper_->MapForRead(0, page.size()), "Function: 'MapForRead'");
}

TEST(BoundMappingTest, GuardRunsWhenTheLastCopyGoesAlsoForAPlaceholder) {
  for (const bool placeholder : {false, true}) {
    SCOPED_TRACE(placeholder ? "placeholder" : "mapping");
    int runs = 0;
    // Watches the mapping without keeping it alive; for the placeholder it stays unset and so
    // counts as expired throughout.
    std::weak_ptr<MemoryBuffer> inner;
    {
      std::shared_ptr<MemoryBuffer> mapping;
      if (!placeholder) {
        TempDir dir;
        LinuxFile file(dir / "f", O_RDWR | O_CREAT);
        // Gives the new, empty file a page of bytes to back the mapping.
        file.Truncate(4096);
        mapping = file.MapForRead(0, 4096);
        inner = mapping;
      }
      auto bound = BindMapping(mapping, std::make_shared<ScopeGuard>([&] {
                                 ++runs;
                                 // The guard runs before the mapping goes.
                                 EXPECT_EQ(inner.expired(), placeholder);
                               }));
      // Leaves the bound pointer as the sole owner, so the expiry check inside the guard depends
      // on it alone.
      mapping.reset();
      // A bound placeholder still reads as null, yet its copies share the guard.
      EXPECT_EQ(bound.get() == nullptr, placeholder);
      auto copy = bound;
      bound.reset();
      // The copy still holds the guard.
      EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(inner.expired());
  }
}

TEST(SnapshotNamesTest, DigestNameIsLowercaseHexInByteOrder) {
  SnapshotDigest digest{};
  // Each step of 0x11 raises both digits: 0a, 1b, 2c. Byte 15 wraps from 0x109 to 09, which tests
  // the leading zero again.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 0x11 + 0x0A);
  EXPECT_EQ(SnapshotDigestName("/var/db/snapshot", digest),
            "/var/db/snapshot.0a1b2c3d4e5f708192a3b4c5d6e7f8091a2b3c4d5e6f8091a2b3c4d5e6f7"
            "0819");
}

TEST(SnapshotNamesTest, TemporaryNamesCountFromOneAndAreNeverReused) {
  std::atomic<uint32_t> counter{0};
  EXPECT_EQ(NextTemporarySnapshotName("snap", counter), "snap.1.tmp");
  EXPECT_EQ(NextTemporarySnapshotName("snap", counter), "snap.2.tmp");
  // The number belongs to the counter, not to the path, so another path continues the count.
  EXPECT_EQ(NextTemporarySnapshotName("other", counter), "other.3.tmp");
  EXPECT_EQ(counter.load(), 3u);
}

}  // namespace
}  // namespace Vardent
