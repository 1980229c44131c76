// The handler that sets one fragment of a file and its logical size.
#include <algorithm>

#include "metadata_server/database/database.h"
#include "metadata_server/database/database_errors.h"

namespace Vardent {

namespace {

using namespace database_internal;

// A file has at most this many fragment slots; its logical size is at most
// this many fragment sizes.
constexpr int64_t kMaxFragments = 0x80000;
// The last slot is 524287. The bound keeps products of index and fragment size within 64 bits.
constexpr uint32_t kMaxIndex = kMaxFragments - 1;

// The head fields of either form of a found record.
struct Head {
  // A record that was not found has neither form and keeps the zeros below, which CheckSetFragment
  // reads as an empty file without parameters.
  explicit Head(FileRef const& record) {
    if (record.file != nullptr) {
      logicalSize = record.file->logicalSize;
      fragmentSize = record.file->fragmentSize;
      n = record.file->n;
      k = record.file->k;
      q = record.file->q;
    } else if (record.stored != nullptr) {
      logicalSize = record.stored->GetLogicalSize();
      fragmentSize = record.stored->GetFragmentSize();
      n = record.stored->GetN();
      k = record.stored->GetK();
      q = record.stored->GetQ();
    }
  }

  uint64_t logicalSize = 0;
  uint32_t fragmentSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
};

// Fragments of size `fs` that `size` bytes take; fs is not 0 when size is not.
int64_t CountFragments(int64_t size, int64_t fs) { return size == 0 ? 0 : (size - 1) / fs + 1; }

}  // namespace

// Works in two phases: CheckSetFragment makes the refusals and works out a plan, and
// ApplySetFragment then carries it out, so a refused report leaves no half-made change.
void Database::SetFragment(FragmentReport const& report) {
  VARDENT_LOG(*this, GetOperationLogLevel(),
              "Set file '%2%' fragment#%1%: 0x%x4% >> 0x%x5%, lock 0x%x3%, l.file.size: %6% "
              "(relative: %7%), p.size: %8%.",
              report.index, report.path, report.lockId, report.oldId, report.newId, report.size,
              report.relative, report.physicalSize);
  // Held across both phases, because the plan keeps the found record and numbers derived from it,
  // which a change in between would make stale.
  WriteLocker lock(ChangeMutex());
  FragmentPlan plan = CheckSetFragment(report, trie_.FindLeaf(report.path));
  ApplySetFragment(report, plan);
}

// Turns a report into a plan or refuses it. The order of the checks decides which refusal a report
// with several problems gets, and later checks rely on what earlier ones have ruled out.
Database::FragmentPlan Database::CheckSetFragment(FragmentReport const& report,
                                                  FileRef const& record) {
  const std::string_view path = report.path;
  const uint32_t index = report.index;
  const uint64_t newId = report.newId;
  const uint64_t oldId = report.oldId;
  const int64_t size = report.size;
  const bool relative = report.relative;
  const uint8_t n = report.n;
  const uint8_t k = report.k;
  const uint8_t q = report.q;
  const uint32_t fragmentSize = report.fragmentSize;
  locks_.Check(record, path, report.lockId, report.isMaster, relative);

  FragmentPlan plan;
  plan.record = record;
  const bool exists = record.IsFound();
  const Head head(record);
  // A k of 0 marks a file whose parameters are not set yet. It takes them from the report, and
  // ApplySetFragment uses the same test to store them.
  const bool has_parameters = exists && head.k != 0;
  const int64_t old_size = static_cast<int64_t>(head.logicalSize);
  plan.fragmentSize = has_parameters ? head.fragmentSize : fragmentSize;
  const int64_t fs = plan.fragmentSize;
  // Older snapshots may hold sized records without a fragment size.
  if (fs == 0 && old_size != 0) {
    // This has to come before the count below, which would divide a nonzero size by zero.
    DATABASE_REJECT(kParametersCode, "SetFragment",
                    "Inconsistent NKQ and fragment size parameters: %1%/%2%/%3%/%4% .", n, k, q,
                    fragmentSize);
  }
  // With fragments of 4096, 10000 bytes take 9999 / 4096 + 1 = 3 slots and 8192 bytes take 2.
  const int64_t old_count = CountFragments(old_size, fs);
  // With both ids 0 the report sets a size and leaves the slot's id alone.
  const bool with_ids = newId != 0 || oldId != 0;

  if (with_ids) {
    const uint64_t current = record.GetFragment(index).fragmentId;
    // The reporter has to name the fragment it replaces, with 0 for an empty slot. On a mismatch
    // the tests below merely choose the message.
    if (current != oldId) {
      if (oldId == 0)
        DATABASE_REJECT(kFragmentExistsCode, "SetFragment", "Fragment already exists.");
      if (!exists || record.IsPlaceholder()) {
        DATABASE_REJECT(kNotFoundCode, "SetFragment", "File '%1%' not found.", path);
      }
      if (index >= old_count) {
        DATABASE_REJECT(kIndexCode, "SetFragment", "Index of fragment to set is out of range.");
      }
      DATABASE_REJECT(kWrongFragmentCode, "SetFragment", "Wrong existing fragment id.");
    }
    // Both ids are nonzero here and the slot holds them, so ApplySetFragment can index it without
    // growing the list.
    if (newId == oldId) {
      if (size != 0 || !relative) {
        DATABASE_REJECT(kNotFoundCode, "SetFragment",
                        "Cannot change logical size of existing fragment.");
      }
      // Only the physical size changes: no times, size or locks.
      plan.physicalOnly = true;
      return plan;
    }
  }
  // An absolute size without ids makes no use of the index, so any index passes. Otherwise, slot
  // 0xFFFFFFFF with fragments of 2 GiB would need 2^32 * 2^31 = 2^63, one more than a signed
  // 64-bit number holds.
  if ((with_ids || relative) && index > kMaxIndex) {
    DATABASE_REJECT(kIndexCode, "SetFragment", "Fragment index is too large to be supported.");
  }
  if (has_parameters &&
      (n != head.n || k != head.k || q != head.q || fragmentSize != head.fragmentSize)) {
    DATABASE_REJECT(kParametersCode, "SetFragment",
                    "File and fragment NKQ and fragment size params should be same");
  }
  // Testing k first keeps the remainder from dividing by zero.
  if (k < 1 || fragmentSize % k != 0 || n < k || q < k) {
    DATABASE_REJECT(kParametersCode, "SetFragment",
                    "Inconsistent NKQ and fragment size parameters: %1%/%2%/%3%/%4% .", n, k, q,
                    fragmentSize);
  }

  int64_t new_size = size;
  bool incomplete = false;
  if (relative) {
    const int64_t delta = size;
    const int64_t start = static_cast<int64_t>(index) * fs;
    if (delta < -fs || delta > fs) {
      DATABASE_REJECT(kDifferenceCode, "SetFragment", "Fragment's difference is out of bounds.");
    }
    int64_t data = 0;  // of the fragment before this report
    // In a slot wholly inside the old size, growth counts as filling a gap: a delta of 1000 gives
    // data 3096 and a complete fragment, while -100 gives 4096 and leaves it incomplete.
    if (old_size - start >= fs) {
      data = with_ids ? fs - std::max<int64_t>(delta, 0) : 0;
    } else if (oldId != 0) {
      // For the last fragment of a 10000 byte file this is 10000 - 8192 = 1808, so the delta may
      // run from -1808 to 2288.
      data = old_size - start;
    }
    if (delta > 0 && delta > fs - data) {
      DATABASE_REJECT(kDifferenceCode, "SetFragment", "Fragment's difference is too large.");
    }
    if (delta < 0 && -delta > data) {
      DATABASE_REJECT(kDifferenceCode, "SetFragment", "Size of new fragment is negative.");
    }
    incomplete = data + delta != fs;
    // With 10000 bytes in three slots, a new fragment in slot 3 ends the file at 12288 + delta,
    // one in slot 0 leaves 10000, and one in slot 2 gives 10000 + delta.
    if (!with_ids || old_count <= index) {
      new_size = start + delta;
    } else if (old_count > static_cast<int64_t>(index) + 1) {
      new_size = old_size;
    } else {
      new_size = old_size + delta;
    }
  }
  // A fragment size of 0 passes the parameter check, but then this bound lets through no size
  // except 0.
  if (new_size < 0 || new_size > fs * kMaxFragments) {
    DATABASE_REJECT(kSizeCode, "SetFragment", "Logical file size is out of bounds.");
  }
  // Equal ids can only both be 0 here, since equal nonzero ids have returned above.
  if (new_size == old_size && newId == oldId) {
    DATABASE_REJECT(kSizeCode, "SetFragment", "No change to file.");
  }
  const int64_t new_count = CountFragments(new_size, fs);
  // A cut inside a fragment needs new content for it. From 10000 to 5000 the cut falls in slot 1,
  // which must be empty or the one being replaced; 8192 is a boundary and needs nothing. The
  // remainder is not 0, so new_count is at least 1.
  if (new_size < old_size && new_size % std::max<int64_t>(fs, 1) != 0) {
    const uint32_t cut = static_cast<uint32_t>(new_count - 1);
    if (record.GetFragment(cut).fragmentId != 0 && !(cut == index && oldId != 0)) {
      DATABASE_REJECT(kSizeCode, "SetFragment",
                      "Fragment modification without providing of new id.");
    }
  }
  if (with_ids) {
    // The index is bounded here: fs * (index + 1) fits 64 bits.
    plan.full = new_size >= fs * (static_cast<int64_t>(index) + 1);
    if (new_count <= index) {
      DATABASE_REJECT(kSizeCode, "SetFragment", "Truncating modified fragment.");
    }
    // A short fragment is allowed just in the last slot, as the offsets of later slots assume full
    // ones before them.
    if (new_count > static_cast<int64_t>(index) + 1 && incomplete) {
      DATABASE_REJECT(kDifferenceCode, "SetFragment",
                      "Attempt to produce non-trailing incomplete fragment.");
    }
    // The registration in the apply must not refuse.
    CheckFragment(newId, plan.full, k);
  }
  if (!exists && !IsValidName(path)) {
    DATABASE_REJECT(kNameCode, "SetFragment", "Invalid file name.");
  }
  plan.newSize = new_size;
  plan.newCount = new_count;
  return plan;
}

// Relies on the plan for its limits and makes no checks of its own. The plan must come from the
// same report, with the lock held since.
void Database::ApplySetFragment(FragmentReport const& report, FragmentPlan& plan) {
  const uint32_t index = report.index;
  const uint64_t newId = report.newId;
  const uint32_t physicalSize = report.physicalSize;
  if (plan.physicalOnly) {
    MakeWritable(plan.record, report.path).fragments[index].physicalSize = physicalSize;
    if (FragmentChunks* const entry = FindFragment(newId)) {
      // The total moves by the difference, so it has to be taken before the entry is overwritten.
      // The cast lets a smaller size give a negative number.
      NoteFilesSize(static_cast<int64_t>(physicalSize) - entry->physicalSize);
      entry->physicalSize = physicalSize;
    }
    return;
  }

  Metadata::File* file = nullptr;
  if (plan.record.IsFound()) {
    file = &MakeWritable(plan.record, report.path);
  } else {
    file = trie_.Insert(report.path, false);
    NoteFiles();
    // Placeholder times make the new file take the same path as an existing placeholder at the
    // end, where the creation time is set.
    file->modificationTime = Metadata::kPlaceholderTime;
    file->creationTime = Metadata::kPlaceholderTime;
  }
  if (file->k == 0) {
    file->fragmentSize = plan.fragmentSize;
    file->n = report.n;
    file->k = report.k;
    file->q = report.q;
  }
  auto& fragments = file->fragments;
  if (newId != 0 || report.oldId != 0) {
    // Either id may be 0 here: the new one when a slot is cleared, the old one when it was empty.
    MakeFragment(newId, plan.full, file->n, file->k, file->q, physicalSize);
    ReleaseFragment(report.oldId);
    NoteFragments();
    if (fragments.size() <= index) fragments.resize(static_cast<size_t>(index) + 1);
    fragments[index] =
        newId != 0 ? Metadata::Fragment{newId, physicalSize} : Metadata::Fragment{0, 0};
  }
  const uint64_t new_count = static_cast<uint64_t>(plan.newCount);
  // The slots are released while they are still in the list, then dropped. The slot just set
  // survives, because its index is below the new count. The list may also be shorter than the
  // count, since growing the size adds no slots.
  if (fragments.size() > new_count) {
    ReleaseFragments(fragments.data() + new_count, fragments.size() - new_count);
    fragments.resize(static_cast<size_t>(new_count));
  }
  file->logicalSize = static_cast<uint64_t>(plan.newSize);
  locks_.RefreshLocks(*file, report.lockId, report.relative);
  if (file->IsPlaceholder()) file->creationTime = report.time;
  file->modificationTime = report.time;
}

}  // namespace Vardent
