// Snapshot file names.
#include "metadata_server/transactions_journal/snapshot_digest.h"

namespace Vardent {

// Builds snapshot file names by appending to a given path, either a digest in hexadecimal or a
// running number.
std::string SnapshotDigestName(const std::string& snapshot_file, const SnapshotDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = snapshot_file;
  name.reserve(snapshot_file.size() + 1 + 2 * digest.size());
  name += '.';
  for (const uint8_t byte : digest) {
    // High half first, leading zero kept: 0x0A becomes "0a".
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name;
}

std::string NextTemporarySnapshotName(const std::string& snapshot_file,
                                      std::atomic<uint32_t>& counter) {
  // fetch_add returns the old value, so concurrent callers get different numbers.
  const uint32_t number = counter.fetch_add(1) + 1;
  return snapshot_file + "." + std::to_string(number) + ".tmp";
}

}  // namespace Vardent
