// Snapshot downloads over real loopback sockets from a server in this
// process that answers from a real snapshot file, as the service's
// acceptors do: a transfer cut midway goes on from the bytes kept, and a
// slow one that keeps moving outlives the request timeout.
#include "metadata_server/snapshot_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_delegate.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "common/wait_test_util.h"
#include "connection_manager/task.h"
#include "metadata_server/loopback_transport_test_util.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"

namespace Vardent {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// Retries without a wait worth the name: the tests wait on their outcome.
constexpr SnapshotDownloadRetries kQuickRetries{3, std::chrono::milliseconds(10)};

// The served snapshot: the first mapping for reading at or beyond each cut
// fails, once, which ends the transfer there and closes the connection.
class CuttingFile : public FileDelegateBase {
 public:
  using Cuts = std::vector<std::pair<uint64_t, std::atomic<bool>>>;

  CuttingFile(std::shared_ptr<File> target, std::shared_ptr<Cuts> cuts)
      : FileDelegateBase(*target), target_(std::move(target)), cuts_(std::move(cuts)) {}

  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    for (auto& [cut, done] : *cuts_) {
      if (offset >= cut && !done.exchange(true)) {
        VARDENT_THROW(0x980001, "metadata_server/snapshot_download_test", 1, "MapForRead",
                      "Cut at %1%.", offset);
      }
    }
    return FileDelegateBase::MapForRead(offset, length);
  }

 private:
  const std::shared_ptr<File> target_;
  const std::shared_ptr<Cuts> cuts_;
};

class SnapshotDownloadTest : public ::testing::Test {
 protected:
  // A snapshot of `size` random bytes, written and synced; its digest
  // names it.
  void MakeSnapshot(uint64_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    for (uint64_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t value = random();
      bytes.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
    }
    auto file = std::make_shared<LinuxFile>(dir_ / "snapshot", O_RDWR | O_CREAT | O_TRUNC);
    file->Write(0, ConstBuffer(bytes.data(), bytes.size()));
    file->Flush();
    size_ = size;
    digest_ = testing::Sha256(bytes);
  }

  // Serves the snapshot on a free port, through CuttingFile with `cuts`;
  // each request's offset is recorded, 0 for a whole download.
  void Serve(std::vector<uint64_t> cuts = {},
             std::chrono::milliseconds request_timeout = std::chrono::seconds(10)) {
    auto pending = std::make_shared<CuttingFile::Cuts>(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i) (*pending)[i].first = cuts[i];
    auto open = [this, pending](const SnapshotDigest& digest, uint64_t offset) {
      {
        std::lock_guard lock(mutex_);
        offsets_.push_back(offset);
      }
      if (digest != digest_) {
        VARDENT_THROW(0x980097, "metadata_server/snapshot_download_test", 2, "Serve",
                      "No such snapshot.");
      }
      return std::make_shared<CuttingFile>(std::make_shared<LinuxFile>(dir_ / "snapshot", O_RDONLY),
                                           pending);
    };
    port_ = Network::testing::UnusedLoopbackPort();
    transport_ = std::make_unique<testing::LoopbackTransport>(
        port_,
        [open](Ssl::UniversalConnectionManager& manager) {
          manager.AddSimpleAcceptor<MdsRequests::DownloadSnapshot>(
              [open](std::shared_ptr<File>& file, const SnapshotDigest& digest) {
                file = open(digest, 0);
              });
          manager.AddSimpleAcceptor<MdsRequests::DownloadSnapshotFrom>(
              [open](std::shared_ptr<File>& file, const SnapshotDigest& digest,
                     const uint64_t& offset) { file = open(digest, offset); });
        },
        request_timeout);
  }

  // Downloads `digest` into `file`; the result's code, or ~0u when none came
  // within the wait bound.
  uint32_t Download(const SnapshotDigest& digest, std::shared_ptr<File> file) {
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> code = done->get_future();
    DownloadSnapshotFromPeer(
        testing::LoopbackAddress(port_), digest, std::move(file),
        [done](const Error& result) { done->set_value(result.GetCode()); }, kQuickRetries);
    if (code.wait_for(testing::kWaitBound) != std::future_status::ready) return ~0u;
    return code.get();
  }

  std::shared_ptr<File> NewDownloadFile() {
    return std::make_shared<LinuxFile>(dir_ / "download", O_RDWR | O_CREAT | O_TRUNC);
  }

  std::vector<uint64_t> Offsets() {
    std::lock_guard lock(mutex_);
    return offsets_;
  }

  testing::TempDir dir_;
  uint64_t size_ = 0;
  SnapshotDigest digest_{};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<uint64_t> offsets_;  // guarded by mutex_
  // Last: stopped first, while what its handlers use is still there.
  std::unique_ptr<testing::LoopbackTransport> transport_;
};

TEST_F(SnapshotDownloadTest, CutTransferGoesOnFromTheBytesKept) {
  MakeSnapshot(64 * kMiB);
  const uint64_t first_cut = 64 * kMiB / 3;
  const uint64_t second_cut = 64 * kMiB / 3 * 2;
  Serve({first_cut, second_cut});
  ASSERT_EQ(Download(digest_, NewDownloadFile()), 0u);

  // The whole file once, then each try from where the one before broke off:
  // no byte more than a piece short of where the cut fell.
  const std::vector<uint64_t> offsets = Offsets();
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_LE(offsets[1], first_cut);
  EXPECT_GT(offsets[1] + kFilePieceBytes, first_cut - kFilePieceBytes);
  EXPECT_GT(offsets[2], offsets[1]);
  EXPECT_LE(offsets[2], second_cut);
  EXPECT_GT(offsets[2] + kFilePieceBytes, second_cut - kFilePieceBytes);
  EXPECT_EQ(testing::Sha256(testing::ReadFile(dir_ / "download")), digest_);
}

TEST_F(SnapshotDownloadTest, SlowTransferThatKeepsMovingOutlivesTheRequestTimeout) {
  constexpr auto kRequestTimeout = std::chrono::seconds(6);
  // 768 mappings of 16 KiB, 8 ms each: over 6 s for the whole, half a
  // second for a piece of 1 MiB, which a sanitized build on a busy machine
  // stretches to about 2 s.
  constexpr auto kWait = std::chrono::milliseconds(8);
  MakeSnapshot(12 * kMiB);
  Serve({}, kRequestTimeout);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Download(digest_,
                     std::make_shared<Network::testing::SlowWindowsFile>(NewDownloadFile(), kWait)),
            0u);
  EXPECT_GT(std::chrono::steady_clock::now() - start, kRequestTimeout);
  // In one try.
  EXPECT_EQ(Offsets(), std::vector<uint64_t>{0});
  EXPECT_EQ(testing::Sha256(testing::ReadFile(dir_ / "download")), digest_);
}

TEST_F(SnapshotDownloadTest, MastersRefusalEndsTheDownloadAtOnce) {
  MakeSnapshot(kMiB);
  Serve();
  SnapshotDigest unknown = digest_;
  unknown[0] ^= 1;
  EXPECT_EQ(Download(unknown, NewDownloadFile()), 0x980097u);
  EXPECT_EQ(Offsets(), std::vector<uint64_t>{0});
}

TEST_F(SnapshotDownloadTest, TriesThatBringNothingEndTheDownload) {
  // Nothing listens: every try fails before a byte comes.
  port_ = Network::testing::UnusedLoopbackPort();
  testing::LoopbackTransport client(Network::testing::UnusedLoopbackPort());
  SnapshotDigest digest{};
  const uint32_t code = Download(digest, NewDownloadFile());
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, ~0u);
}

}  // namespace
}  // namespace Vardent
