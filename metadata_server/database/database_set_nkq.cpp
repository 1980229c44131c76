// SetNKQ: changes N and Q of every file of one K by rewriting the whole
// database into an unnamed snapshot file and patching the stored records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/exception.h"
#include "common/file_lx.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/file_record.h"
#include "metadata_server/database/snapshot_format.h"
#include "metadata_server/database/trie.h"
#include "metadata_server/health/disk_monitor.h"
#include "requests/fragment_ids.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/database_set_nkq";
constexpr char kTemporaryName[] = ".set_nkq.tmp";
// N, K and Q within a stored record's head.
constexpr size_t kOffsetN = 12;
constexpr size_t kOffsetK = 13;
constexpr size_t kOffsetQ = 14;

// Sets N and Q of every stored record of K `k` in the node stream
// [node, end), the snapshot trailer excluded.
void PatchRecords(char* node, char* end, uint8_t n, uint8_t k, uint8_t q) {
  using namespace TrieImplementation;
  while (end - node > static_cast<ptrdiff_t>(SnapshotFormat::kTrailerSize)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(node);
    const uint64_t length = bytes[1] | (uint64_t{bytes[2]} << 8);
    char* const after_key = node + kHeaderSize + length;
    if ((bytes[0] & kLeafFlag) == 0) {
      node = after_key + (kStoredInnerSize - kHeaderSize);
      continue;
    }
    if (static_cast<uint8_t>(after_key[kOffsetK]) == k) {
      after_key[kOffsetN] = static_cast<char>(n);
      after_key[kOffsetQ] = static_cast<char>(q);
    }
    node = after_key + Metadata::FileRecord::At(after_key)->GetSize();
  }
}

}  // namespace

void Database::SetNKQ(uint8_t n, uint8_t k, uint8_t q) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Set N/K/Q: %1%/%2%/%3%.", unsigned{n}, unsigned{k},
              unsigned{q});
  // K 0 is refused too: it is the K of every placeholder and unset record.
  if (k == 0 || k > std::min(n, q)) {
    auto error = VARDENT_ERROR(0x98005C, kSourceFile, __LINE__, "SetNKQ",
                               "Wrong N/K/Q: %1%/%2%/%3%.", unsigned{n}, unsigned{k}, unsigned{q});
    VARDENT_LOG(*this, LoggingLib::Minor, "%1%", error);
    throw error;
  }
  WriteLocker lock(ChangeMutex());
  unlink(kTemporaryName);
  std::shared_ptr<File> file =
      std::make_shared<LinuxFile>(kTemporaryName, O_RDWR | O_CREAT | O_EXCL);
  if (DiskMonitor* const monitor = DiskMonitor::Instance()) file = monitor->MakeTrackedFile(file);
  unlink(kTemporaryName);
  const auto [nodes, end] = TakeSnapshotInternal(*file, false);
  PatchRecords(nodes, end, n, k, q);

  bool wantsMore = false;
  for (auto& [id, entry] : fragments_) {
    if (entry.k != k) continue;
    const uint8_t wanted = entry.full ? n : std::max(n, q);
    const uint8_t old = entry.wanted;
    entry.minimum = std::min(n, q);
    entry.wanted = wanted;
    if (wanted < old) {
      uint8_t held = entry.CountServers();
      for (int slot = FragmentChunks::kMaxHolders - 1; slot >= 0 && held > wanted; --slot) {
        const Server* const holder = entry.SetServer(static_cast<uint8_t>(slot), nullptr);
        if (holder == nullptr) continue;
        garbage_.Drop(MakeChunkId(id, static_cast<uint8_t>(slot)), holder);
        --held;
      }
      tolerance_.Update(id, entry);
    } else if (wanted > old) {
      tolerance_.Update(id, entry);
      wantsMore = true;
    }
  }
  if (wantsMore) {
    garbage_.ForEach([this](uint64_t chunk, Server const* server) {
      bool fromGarbage = true;
      PlaceChunk(chunk, server, fromGarbage);
    });
  }
}

}  // namespace Vardent
