// Reading a record through a lookup's result, whichever form it has.
#include "metadata_server/database/file_ref.h"

namespace Vardent {

Metadata::Fragment FileRef::GetFragment(uint32_t index) const {
  if (file != nullptr) {
    if (index < file->fragments.size()) return file->fragments[index];
  } else if (stored != nullptr) {
    if (index < stored->GetFragmentCount()) return stored->GetFragment(index);
  }
  return Metadata::Fragment{0, 0};
}

FileInfo FileRef::GetInfo() const {
  if (file != nullptr) return MakeFileInfo(*file);
  if (stored != nullptr) return MakeFileInfo(*stored);
  return FileInfo();
}

}  // namespace Vardent
