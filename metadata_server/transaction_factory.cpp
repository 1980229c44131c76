// The table of transaction classes by journal type id.
#include "metadata_server/transaction_factory.h"

#include <unordered_map>

#include "metadata_server/transactions.h"

namespace Vardent {

namespace {

using Creator = std::shared_ptr<Transaction> (*)();

template <class T>
std::shared_ptr<Transaction> Make() {
  return std::make_shared<T>();
}

template <class T>
std::pair<const uint64_t, Creator> Entry() {
  return {T::kType, &Make<T>};
}

// Built at the first look-up and never changed after.
const std::unordered_map<uint64_t, Creator>& Creators() {
  // One entry per journaled transaction class, old layouts under their own ids.
  static const std::unordered_map<uint64_t, Creator> creators = {
      Entry<SetFragmentTransaction>(),
      Entry<MkDirTransaction>(),
      Entry<RmDirTransaction>(),
      Entry<DropFileTransaction>(),
      Entry<RenameFileTransaction>(),
      Entry<RenameFileOverwriteTransaction>(),
      Entry<SwapFilesTransaction>(),
      Entry<CloneFileTransaction>(),
      Entry<LockFileTransaction>(),
      Entry<UnlockFileTransaction>(),
      Entry<ExtendedOpenCreateTransaction>(),
      Entry<SetNKQTransaction>(),
      {Deprecated::LockFileTransaction::kOldTypeId, &Make<Deprecated::LockFileTransaction>},
      {Deprecated::ExtendedOpenCreateTransaction::kOldTypeId,
       &Make<Deprecated::ExtendedOpenCreateTransaction>},
  };
  return creators;
}

}  // namespace

std::shared_ptr<Transaction> MakeTransaction(uint64_t type_id) {
  const auto& creators = Creators();
  const auto found = creators.find(type_id);
  return found == creators.end() ? nullptr : found->second();
}

}  // namespace Vardent
