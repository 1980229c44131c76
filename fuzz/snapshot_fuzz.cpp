// Snapshot validation and restore, formats 8 and 7: arbitrary bytes are
// refused with the snapshot's own codes or restored, and a restored database
// written out and restored again writes the same snapshot.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/allocator.h"
#include "common/file_lx.h"
#include "fuzz/fuzz_check.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/snapshot_format.h"

namespace {

using Vardent::Fuzz::Check;

constexpr uint32_t kUnknownFormat = 0x98009B;
constexpr uint32_t kDamaged = 0x98009D;
// What the first input byte puts in front of the rest, so that both formats
// are reached: nothing, the format 8 version, the format 7 magic.
constexpr unsigned char kVersion8[] = {8, 0, 0, 0, 0, 0, 0, 0};

std::shared_ptr<Vardent::MemoryBuffer> BufferOf(const std::string& bytes) {
  auto buffer = std::make_shared<Vardent::AllocatedBuffer>(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
  buffer->SetSize(bytes.size());
  return buffer;
}

// The snapshot the database writes, in a file of its own.
std::string Written(Vardent::Database& database) {
  auto file = std::make_shared<Vardent::LinuxFile>(memfd_create("snapshot", MFD_CLOEXEC));
  database.TakeSnapshot(*file);
  std::string bytes(file->GetSize(), '\0');
  file->Read(0, Vardent::MutableBuffer(bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string image;
  switch (data[0] % 3) {
    case 1:
      image.assign(reinterpret_cast<const char*>(kVersion8), sizeof kVersion8);
      break;
    case 2:
      image.assign(reinterpret_cast<const char*>(Vardent::SnapshotFormat::kMagicV7),
                   sizeof Vardent::SnapshotFormat::kMagicV7);
      break;
    default:
      break;
  }
  image.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string first;
  {
    Vardent::Database database;
    try {
      database.RestoreSnapshot(BufferOf(image));
    } catch (const Vardent::Error& error) {
      Check(error.GetCode() == kDamaged || error.GetCode() == kUnknownFormat,
            "a refused snapshot is damaged or of an unknown format");
      return 0;
    }
    first = Written(database);
  }
  Vardent::Database again;
  try {
    again.RestoreSnapshot(BufferOf(first));
  } catch (const Vardent::Error&) {
    Check(false, "a written snapshot restores");
  }
  Check(Written(again) == first, "a restored snapshot writes itself again");
  return 0;
}
