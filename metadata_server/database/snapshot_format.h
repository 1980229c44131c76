// The snapshot file formats: format 8, written and read, and the older
// format 7, read only.
//
// Format 8, little-endian, no gaps:
//   offset 0   uint64    version, 8
//          8   ...       node stream: the trie's nodes in their stored form
//                        (trie.h), post-order, child 0's subtree first; the
//                        root's node is the last one
//   end - 12   uint32    size of the root's own node (0 for an empty trie)
//   end - 8    uint64    number of records
// The root node begins (12 + root size) bytes before the end. An empty trie
// gives 20 bytes: the version and the trailer {0, 0}. The file is mapped and
// used in place: its stored nodes become the trie's.
//
// Format 7: a 16-byte magic, then records up to the end of the file, each
//   offset 0   uint8     not used
//          1   uint64    logical size
//          9   uint32    fragment size; all ones marks a placeholder
//         13   uint32    fragment count c
//         17   uint64    modification time
//         25   uint64    creation time
//         33   uint8     N
//         34   uint8     K
//         35   uint8     Q
//         36   uint32    path length p
//         40   uint16    lock count m
//         42   p bytes   the whole path
//     42 + p   12 x c    fragments {uint64 id, uint32 physical size}
//  42+p+12c    9 x m     locks {uint64 id, uint8 type}
// A file is format 7 when its first 8 bytes are not the value 8.
#pragma once

#include <cstdint>

namespace Vardent::SnapshotFormat {

constexpr uint64_t kVersion = 8;
constexpr uint64_t kVersionSize = 8;
constexpr uint64_t kTrailerSize = 12;
constexpr uint64_t kEmptySize = kVersionSize + kTrailerSize;

constexpr unsigned char kMagicV7[16] = {0xE7, 0x4C, 0xAD, 0x9C, 0x1E, 0x1D, 0xF9, 0xD9,
                                        0x28, 0x9E, 0xFC, 0xAD, 0x81, 0x7B, 0x57, 0xAA};
constexpr uint64_t kRecordHeadSizeV7 = 42;
constexpr uint64_t kFragmentSizeV7 = 12;
constexpr uint64_t kLockSizeV7 = 9;
// The fragment size of a format-7 placeholder record.
constexpr uint32_t kPlaceholderFragmentSizeV7 = 0xFFFFFFFF;

}  // namespace Vardent::SnapshotFormat
