// Setting fragments and logical sizes, on memory and stored records.
#include <string>
#include <vector>

#include "metadata_server/database/database_namespace_test_util.h"

namespace Vardent {
namespace {

using testing::kTime;
using Run = std::function<std::string(Database&)>;

// This is 2147483648, one more than a signed 32-bit number holds, hence the 64-bit factor. It is
// the limit of 524288 slots for fragments of 4096 bytes.
constexpr int64_t kLargest = int64_t{4096} * 524288;

// The parts of a report that few rows vary. A row names just the fields it changes, as in {.lock =
// 0x60}, and the others keep the defaults here.
struct Report {
  uint64_t lock = 0;
  bool master = true;
  // Differs from the 100 and 50 of the fragments in file a, so a replaced slot stands out in the
  // expected lines, as in 31:500.
  uint32_t physical = 500;
  // These and the fragment size match the files that the rows report on, such as a. Other values
  // are refused once a file has parameters, so changing a default here would turn many rows into
  // refusals.
  uint8_t n = 3, k = 2, q = 3;
  uint32_t fragmentSize = 4096;
};

// Builds the action of a row without running it. The path is taken by value and copied into the
// closure, as the temporary strings in the table are gone by the time it runs.
Run Set(std::string path, uint32_t index, uint64_t newId, uint64_t oldId, int64_t size,
        bool relative, Report report = {}) {
  return [=](Database& d) {
    d.SetFragment({.time = kTime,
                   .path = path,
                   .lockId = report.lock,
                   .isMaster = report.master,
                   .index = index,
                   .newId = newId,
                   .oldId = oldId,
                   .physicalSize = report.physical,
                   .size = size,
                   .relative = relative,
                   .n = report.n,
                   .k = report.k,
                   .q = report.q,
                   .fragmentSize = report.fragmentSize});
    // SetFragment returns nothing, so an accepted report has the empty string as its result.
    return std::string();
  };
}

// Prepares the two rows that report under lock 0x80 on b, which need that lock on the record
// beforehand. It locks as the master with type 0 and names no lock to give up.
void LockShared(Database& d, std::string const& path, uint64_t id) {
  uint64_t unlock = 0;
  d.LockFile(path, 0, id, unlock, true, false);
}

class SetFragmentTest : public testing::NamespaceTest {};

// Most size rows work on file a: 10000 bytes in slots 11, 12 and 13, the last starting at 8192
// with 1808 bytes. Slot 2 can therefore grow by 2288 at most, so 3000 is refused and 1000 gives
// 11000. It can shrink by 1808, so -2000 is refused and -808 gives 9192. A cut to 5000 falls
// inside slot 1 and passes only when fragment 12 is replaced in the same report, while a cut to
// 8192 falls between slots and just drops 13.
TEST_F(SetFragmentTest, Table) {
  // The middle of the line expected for a after a change: the parameters, then the modification
  // and creation times. The report's time 9 replaces the modification time 100, and the creation
  // time 50 stays. The row that changes only the physical size keeps 100/50 and so spells out its
  // line, and a file that is new or was a placeholder shows 9/9.
  const std::string a_head = "3/2/3 9/50 L0 ";
  // After its name and action, a row gives the expected refusal, empty when the report is
  // accepted, and accepted rows go on to list state lines. Some refusals need all earlier checks
  // to pass. For another K, the size 4095 divides by 3 and equals the fragment size, so fragment
  // 11 is still reported full and only K differs. Reporting it with 1000 bytes of 4096 makes it
  // partial instead. In the far slot rows 2^31 * 2^32 is 2^63, and the absolute size without ids
  // passes because it never uses the index.
  RunTable({
      {"the first fragment of a missing name",
       Set("x", 0, 31, 0, 1000, false),
       "",
       "",
       {{"x", "1000 4096 3/2/3 9/9 L0 [31:500] {}"},
        {"count", "8"},
        {"#31", "r1 part w3/m3 k2 p500"}}},
      {"the first fragment of a placeholder",
       Set("p", 0, 31, 0, 1000, false, {.lock = 0x60}),
       "",
       "",
       {{"p", "1000 4096 3/2/3 9/9 L2 [31:500] {0x60}"}, {"#31", "r1 part w3/m3 k2 p500"}}},
      {"a slot holding an id",
       Set("a", 0, 31, 0, 1000, false),
       "0x98002F Fragment already exists.",
       "",
       {},
       "Fragment already exists."},
      {"an old id in a missing file", Set("x", 0, 31, 30, 1000, false),
       "0x980028 File 'x' not found."},
      {"an old id in a placeholder", Set("p", 0, 31, 30, 1000, false, {.lock = 0x60}),
       "0x980028 File 'p' not found."},
      {"an old id past the end", Set("a", 5, 31, 30, 30000, false),
       "0x98002B Index of fragment to set is out of range."},
      {"a wrong old id", Set("a", 1, 31, 30, 10000, false), "0x9801F7 Wrong existing fragment id."},
      {"only the physical size",
       Set("a", 1, 12, 12, 0, true, {.physical = 150}),
       "",
       "",
       {{"a", "10000 4096 3/2/3 100/50 L0 [11:100 12:150 13:50] {}"},
        {"#12", "r1 full w3/m3 k2 p150"}}},
      {"the same id with a size change", Set("a", 1, 12, 12, 5, true),
       "0x980028 Cannot change logical size of existing fragment."},
      {"the same id with an absolute size", Set("a", 1, 12, 12, 0, false),
       "0x980028 Cannot change logical size of existing fragment."},
      {"slot 524288", Set("e", 524288, 31, 0, 1000, false),
       "0x98002B Fragment index is too large to be supported."},
      {"other parameters", Set("a", 3, 31, 0, 13000, false, {.n = 3, .k = 3, .q = 3}),
       "0x980007 File and fragment NKQ and fragment size params should be same"},
      {"a fragment size not divisible by K",
       Set("x", 0, 31, 0, 1000, false, {.fragmentSize = 4097}),
       "0x980007 Inconsistent NKQ and fragment size parameters: 3/2/3/4097 ."},
      {"a difference beyond a fragment", Set("e", 0, 31, 0, 4097, true),
       "0x98002A Fragment's difference is out of bounds."},
      {"more than the last fragment holds", Set("a", 2, 31, 13, 3000, true),
       "0x98002A Fragment's difference is too large."},
      {"less than the last fragment has", Set("a", 2, 31, 13, -2000, true),
       "0x98002A Size of new fragment is negative."},
      {"growing the last fragment",
       Set("a", 2, 31, 13, 1000, true),
       "",
       "",
       {{"a", "11000 4096 " + a_head + "[11:100 12:100 31:500] {}"},
        {"#13", "-"},
        {"#31", "r1 part w3/m3 k2 p500"}}},
      {"shrinking an inner fragment", Set("a", 0, 31, 11, -100, true),
       "0x98002A Attempt to produce non-trailing incomplete fragment."},
      {"shrinking the last fragment",
       Set("a", 2, 31, 13, -808, true),
       "",
       "",
       {{"a", "9192 4096 " + a_head + "[11:100 12:100 31:500] {}"},
        {"#13", "-"},
        {"#31", "r1 part w3/m3 k2 p500"}}},
      {"replacing an inner fragment",
       Set("a", 1, 31, 12, 0, true),
       "",
       "",
       {{"a", "10000 4096 " + a_head + "[11:100 31:500 13:50] {}"},
        {"#12", "-"},
        {"#31", "r1 full w3/m3 k2 p500"},
        {"garbage", "0xc0@s1:1 0xc2@s2:2"}}},
      {"a cut inside another fragment", Set("a", 0, 0, 0, 5000, false),
       "0x980029 Fragment modification without providing of new id."},
      {"a cut at a fragment boundary",
       Set("a", 0, 0, 0, 8192, false),
       "",
       "",
       {{"a", "8192 4096 " + a_head + "[11:100 12:100] {}"}, {"#13", "-"}}},
      {"a cut inside the replaced fragment",
       Set("a", 1, 31, 12, 5000, false),
       "",
       "",
       {{"a", "5000 4096 " + a_head + "[11:100 31:500] {}"},
        {"#12", "-"},
        {"#13", "-"},
        {"#31", "r1 part w3/m3 k2 p500"},
        {"garbage", "0xc0@s1:1 0xc2@s2:2"}}},
      {"the same size",
       Set("a", 0, 0, 0, 10000, false),
       "0x980029 No change to file.",
       "",
       {},
       "No change to file."},
      {"cutting off the set slot", Set("a", 2, 31, 13, 8192, false),
       "0x980029 Truncating modified fragment."},
      {"clearing an inner slot",
       Set("a", 1, 0, 12, 10000, false),
       "",
       "",
       {{"a", "10000 4096 " + a_head + "[11:100 0:0 13:50] {}"},
        {"#12", "-"},
        {"garbage", "0xc0@s1:1 0xc2@s2:2"}}},
      {"one byte beyond the largest size", Set("e", 0, 0, 0, kLargest + 1, false),
       "0x980029 Logical file size is out of bounds."},
      {"a negative size", Set("e", 0, 0, 0, -1, false),
       "0x980029 Logical file size is out of bounds."},
      {"the largest size",
       Set("e", 0, 0, 0, kLargest, false),
       "",
       "",
       {{"e", "2147483648 4096 3/2/3 9/80 L0 [] {0x70}"}}},
      {"a relative size without ids",
       Set("e", 2, 0, 0, 100, true),
       "",
       "",
       {{"e", "8292 4096 3/2/3 9/80 L0 [] {}"}, {"lease 0x70", "-"}}},
      {"a live writer against an absolute size", Set("b", 0, 0, 0, 100, false),
       "0x980410 File 'b' is locked."},
      {"a relative report beside a live lease",
       Set("b", 0, 31, 21, 0, true, {.lock = 0x80}),
       "0x980410 File 'b' is locked.",
       "",
       {},
       "",
       [](Database& d) { LockShared(d, "b", 0x80); }},
      {"the same on a slave",
       Set("b", 0, 31, 21, 0, true, {.lock = 0x80, .master = false}),
       "",
       "",
       {{"b", "4096 4096 3/2/3 9/70 L0 [31:500] {0x80}"},
        {"#21", "-"},
        {"lease 0x50", "-"},
        {"#31", "r1 full w3/m3 k2 p500"},
        {"garbage", "0x151@s1:1"}},
       "",
       [](Database& d) { LockShared(d, "b", 0x80); }},
      // Records of older snapshots may lack a fragment size.
      {"a sized file without a fragment size", Set("z", 0, 0, 0, 0, false),
       "0x980007 Inconsistent NKQ and fragment size parameters: 3/2/3/4096 ."},
      // A known fragment must agree before anything changes.
      {"a full fragment reported partial",
       Set("e", 0, 11, 0, 1000, false),
       "0x9801FA Inconsistent 'Full' flag for fragment 0xB",
       "",
       {},
       "Inconsistent 'Full' flag for fragment 0xB"},
      {"a fragment of another K",
       Set("x", 0, 11, 0, 4095, false, {.n = 3, .k = 3, .q = 3, .fragmentSize = 4095}),
       "0x9801FA Inconsistent K for fragment 0xB."},
      {"a name with a zero byte",
       Set(std::string("x\0y", 3), 0, 31, 0, 1000, false),
       "0x98002C Invalid file name.",
       "",
       {},
       "Invalid file name."},
      // Far slots with fragments of 2 GiB: fs * (index + 1) does not fit 64 bits.
      {"an absolute size with a far slot",
       Set("x", 0xFFFFFFFF, 0, 0, 1000, false, {.fragmentSize = 0x80000000}),
       "",
       "",
       {{"x", "1000 2147483648 3/2/3 9/9 L0 [] {}"}, {"count", "8"}}},
      {"a relative size with a far slot",
       Set("x", 0xFFFFFFFF, 0, 0, 1000, true, {.fragmentSize = 0x80000000}),
       "0x98002B Fragment index is too large to be supported."},
      {"a new fragment in a far slot",
       Set("x", 0xFFFFFFFF, 31, 0, 1000, false, {.fragmentSize = 0x80000000}),
       "0x98002B Fragment index is too large to be supported."},
      {"a name beyond the limit",
       Set(std::string(Database::kMaxNameLength + 1, 'n'), 0, 31, 0, 1000, false),
       "0x98002C Invalid file name."},
  });
}

// The counterpart to the refused slot 524288 in the table: one slot lower, together with the
// largest size, must be accepted. State lines write out the slots of a record, and here there are
// 524288, so the record is checked field by field.
TEST_F(SetFragmentTest, TheLastSlot) {
  Build(true);
  // Slot 524287 starts at 524287 * 4096 = 2147479552 and ends exactly at the largest size, so this
  // report meets the index limit and the size limit at once.
  database_->SetFragment({.time = kTime,
                          .path = "e",
                          .isMaster = true,
                          .index = 524287,
                          .newId = 31,
                          .physicalSize = 500,
                          .size = kLargest,
                          .n = 3,
                          .k = 2,
                          .q = 3,
                          .fragmentSize = 4096});
  const FileRef record = database_->GetTrie().Find("e");
  // A changed record has to be in its memory form. The checks below read through this pointer, so
  // the test stops here without it.
  ASSERT_NE(record.file, nullptr);
  EXPECT_EQ(record.file->logicalSize, static_cast<uint64_t>(kLargest));
  // The file had no slots before, so setting the last one must grow the list over the whole range,
  // leaving the slots in front without a fragment.
  ASSERT_EQ(record.file->fragments.size(), 524288u);
  EXPECT_EQ(record.file->fragments.back(), (Metadata::Fragment{31, 500}));
  // The size equals the end of the slot, 4096 * 524288, and reaching the end is enough to count as
  // full.
  EXPECT_EQ(database_->FindFragment(31)->full, 1);
}

}  // namespace
}  // namespace Vardent
