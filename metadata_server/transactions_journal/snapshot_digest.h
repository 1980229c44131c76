// The SHA-256 that names a snapshot file and binds a journal to it, and the snapshot file names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace Vardent {

// SHA-256 of a snapshot file's whole contents; ordered byte-wise.
using SnapshotDigest = std::array<uint8_t, 32>;

// `snapshot_file` + "." + the digest as 64 lowercase hexadecimal digits, two
// per byte in byte order.
std::string SnapshotDigestName(const std::string& snapshot_file, const SnapshotDigest& digest);

// `snapshot_file` + "." + n + ".tmp", n being `counter` after an atomic
// increment, in decimal: 1 for the first file of a run. Names are never
// reused within a run, whatever became of earlier files.
std::string NextTemporarySnapshotName(const std::string& snapshot_file,
                                      std::atomic<uint32_t>& counter);

}  // namespace Vardent
