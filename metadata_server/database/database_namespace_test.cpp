// The handlers that change the namespace by name, on memory and stored records.
#include <string>
#include <vector>

#include "metadata_server/database/database_namespace_test_util.h"

namespace Vardent {
namespace {

using testing::Case;
using testing::kTime;
using Run = std::function<std::string(Database&)>;

// The factories from here on return a closure that RunTable calls later, and twice: once on memory
// records and once on stored ones. The captures are by value because the factory's parameters are
// gone by then. Where a handler gives nothing to compare, the closure returns an empty string, and
// the effect is judged by the case's `changes` alone.
Run MakeDir(std::string path) {
  return [=](Database& d) {
    d.MakeDir(kTime, path);
    return std::string();
  };
}
Run RemoveDir(std::string path) {
  return [=](Database& d) {
    d.RemoveDir(kTime, path, true);
    return std::string();
  };
}
// A lock argument of 0 offers no lock. With `master` false a live lease on the target does not
// refuse the call: the same rename of 'a' over 'b' fails with 0x980410 for true and succeeds for
// false.
Run Rename(std::string from, std::string to, uint64_t fromLock, uint64_t toLock, bool master,
           bool overwrite) {
  return [=](Database& d) {
    d.RenameFile(kTime, from, to, fromLock, toLock, master, overwrite);
    return std::string();
  };
}
// `lock1` belongs to `one` and `lock2` to `other`, so a swap of 'a' with 'p' must carry p's id
// 0x60 in the second place.
Run Swap(std::string one, std::string other, uint64_t lock1, uint64_t lock2, bool master) {
  return [=](Database& d) {
    d.SwapFiles(kTime, one, other, lock1, lock2, master);
    return std::string();
  };
}
// Takes neither a lock nor a master flag, so a source under a live writer lock can still be
// cloned, as the case on 'b' shows.
Run Clone(std::string from, std::string to) {
  return [=](Database& d) {
    d.CloneFile(kTime, from, to);
    return std::string();
  };
}
Run Drop(std::string path, uint64_t lock, bool master) {
  // The handler's bool becomes text so that it fits the table's `result`. "false" stands for a
  // missing name, which is an answer here and not a refusal.
  return [=](Database& d) { return d.DropFile(kTime, path, lock, master) ? "true" : "false"; };
}

// The length is given because a string built from the bare literal would end at the zero byte and
// be just "x", a name that can be stored.
const std::string kZeroByteName("x\0y", 3);

class NamespaceOperationsTest : public testing::NamespaceTest {};

// A new directory gets kTime for both times, hence 9/9. Changes are measured after `prepare` has
// run: in the case of the root, dropping "/" takes the count from 7 to 6 and MakeDir brings it
// back to 7. A slash inside a name needs no parent, so "x/y" is accepted without an "x", while a
// leading slash brings in the parent check. The longest name is not among kNames, so only the
// count of 8 shows that it was stored.
TEST_F(NamespaceOperationsTest, DirectoriesAndNames) {
  const std::string a_file = "10000 4096 3/2/3 100/50 L0 [11:100 12:100 13:50] {}";
  RunTable({
      {"an empty dir name", MakeDir(""), "0x98002C empty dir name", "", {}, "empty dir name"},
      {"an existing name",
       MakeDir("a"),
       "0x9800A3 Object 'a' already exists.",
       "",
       {},
       "Object 'a' already exists."},
      {"a placeholder", MakeDir("p"), "0x9800A3 Object 'p' already exists."},
      {"the root again", MakeDir("/"), "0x9800A3 Object '/' already exists."},
      {"below the root", MakeDir("/x"), "0x9800A0 '/' isn't a directory."},
      {"below a missing root",
       MakeDir("/x"),
       "0x9800A2 Parent directory '/' does not exist.",
       "",
       {},
       "",
       [](Database& d) { d.DropFile(1, "/", 0, true); }},
      {"a slash inside",
       MakeDir("x/y"),
       "",
       "",
       {{"x/y", "0 0 0/0/0 9/9 L0 [] {}"}, {"count", "8"}}},
      {"the root",
       MakeDir("/"),
       "",
       "",
       {{"/", "0 0 0/0/0 9/9 L0 [] {}"}, {"count", "7"}},
       "",
       [](Database& d) { d.DropFile(1, "/", 0, true); }},
      {"a zero byte",
       MakeDir(kZeroByteName),
       "0x98002C Invalid file name.",
       "",
       {},
       "Invalid file name."},
      {"the longest name",
       MakeDir(std::string(Database::kMaxNameLength, 'n')),
       "",
       "",
       {{"count", "8"}}},
      {"one byte longer", MakeDir(std::string(Database::kMaxNameLength + 1, 'n')),
       "0x98002C Invalid file name."},
      {"remove a file",
       RemoveDir("a"),
       "0x9800A0 'a' isn't a directory.",
       "",
       {},
       "File 'a' isn't a directory."},
      {"remove a placeholder", RemoveDir("p"), "0x9800A0 'p' isn't a directory."},
      {"remove a missing name",
       RemoveDir("x"),
       "0x9800A2 Directory 'x' isn't exists.",
       "",
       {},
       "Directory 'x' isn't exists."},
  });
}

// A missing source is reported before the check for renaming onto itself. Locks that are still
// live travel with the record: 'b' arrives at 'x' with L1 and 0x50. The lease of 'e' was refreshed
// at 800 s and lasts 120 s, so at 1000 s it has run out, and the lock and its lease entry vanish
// in the move. A renamed placeholder gets a modification time of 9 but keeps P as its creation
// time.
TEST_F(NamespaceOperationsTest, RenameFile) {
  // Renaming sets the modification time to kTime, 100 to 9, and keeps the creation time of 50.
  // When this record replaces 'b', fragment 21 loses its last reference, and its held chunk 1 goes
  // to the garbage as 0x151, which is 21 * 16 + 1.
  const std::string a_moved = "10000 4096 3/2/3 9/50 L0 [11:100 12:100 13:50] {}";
  RunTable({
      {"a missing name onto itself",
       Rename("x", "x", 0, 0, true, false),
       "0x980028 File 'x' not found.",
       "",
       {},
       "Impossible rename file from 'x' to 'x'. File not found."},
      {"onto itself",
       Rename("a", "a", 0, 0, true, true),
       "0x98041A Impossible to rename file 'a' into itself.",
       "",
       {},
       "Impossible to rename file 'a' into itself."},
      {"onto an existing name",
       Rename("a", "a2", 0, 0, true, false),
       "0x98041A Target file 'a2' already exists.",
       "",
       {},
       "Impossible to rename file from 'a' to 'a2'. Target file already exists."},
      {"a source lock it lacks", Rename("a", "b", 0x50, 0, true, true),
       "0x980411 Wrong lock ID 0x50 for file 'a'."},
      {"a live lease on the target", Rename("a", "b", 0, 0, true, true),
       "0x980410 File 'b' is locked."},
      {"overwriting on a slave",
       Rename("a", "b", 0, 0, false, true),
       "",
       "",
       {{"a", "-"},
        {"b", a_moved},
        {"count", "6"},
        {"#21", "-"},
        {"lease 0x50", "-"},
        {"garbage", "0x151@s1:1"}}},
      {"below the root", Rename("a", "/x", 0, 0, true, false), "0x9800A0 '/' isn't a directory."},
      {"a target lock on a new name", Rename("a", "x", 0, 0x80, true, false),
       "0x980411 Wrong lock ID 0x80 for file 'x'."},
      {"under the source's lock",
       Rename("b", "x", 0x50, 0, true, false),
       "",
       "",
       {{"b", "-"}, {"x", "4096 4096 3/2/3 9/70 L1 [21:200] {0x50}"}}},
      {"a placeholder",
       Rename("p", "x", 0x60, 0, true, false),
       "",
       "",
       {{"p", "-"}, {"x", "0 4294967295 0/0/0 9/P L2 [] {0x60}"}}},
      {"an expired lease",
       Rename("e", "x", 0, 0, true, false),
       "",
       "",
       {{"e", "-"}, {"x", "0 4096 3/2/3 9/80 L0 [] {}"}, {"lease 0x70", "-"}}},
      {"onto an unstorable name", Rename("a", kZeroByteName, 0, 0, true, false),
       "0x98002C Invalid file name."},
  });
}

// Unlike in a rename, a lock offered by the caller stays with the name while the contents trade
// places: 'p' ends up with a's fragments but still L2 and 0x60. Real files get 9 as their
// modification time, and a placeholder's contents keep P/P. On a slave, where no id is offered,
// b's lock and lease are dropped. Fragment references do not change, since each record still
// exists once.
TEST_F(NamespaceOperationsTest, SwapFiles) {
  RunTable({
      {"with a placeholder",
       Swap("a", "p", 0, 0x60, true),
       "",
       "",
       {{"a", "0 4294967295 0/0/0 P/P L0 [] {}"},
        {"p", "10000 4096 3/2/3 9/50 L2 [11:100 12:100 13:50] {0x60}"}}},
      {"a placeholder without its lock",
       Swap("a", "p", 0, 0, true),
       "0x980028 File 'p' not found.",
       "",
       {},
       "Impossible swap file 'p'. File not found."},
      {"a missing name under a lock", Swap("a", "x", 0, 0x80, true),
       "0x980411 Wrong lock ID 0x80 for file 'x'."},
      {"a missing name", Swap("x", "a", 0, 0, true), "0x980028 File 'x' not found."},
      {"a live lease", Swap("a", "b", 0, 0, true), "0x980410 File 'b' is locked."},
      {"on a slave",
       Swap("a", "b", 0, 0, false),
       "",
       "",
       {{"a", "4096 4096 3/2/3 9/70 L0 [21:200] {}"},
        {"b", "10000 4096 3/2/3 9/50 L0 [11:100 12:100 13:50] {}"},
        {"lease 0x50", "-"}}},
      {"under the writer's lock",
       Swap("b", "a2", 0x50, 0, true),
       "",
       "",
       {{"a2", "4096 4096 3/2/3 9/70 L0 [21:200] {}"},
        {"b", "4096 4096 3/2/3 9/60 L1 [11:100] {0x50}"}}},
  });
}

// A clone shares fragments instead of copying them, so each one's reference count rises by one: 11
// goes from 2 to 3, 12 and 13 from 1 to 2. The clone keeps both times of its source instead of
// taking kTime, and starts without the source's locks.
TEST_F(NamespaceOperationsTest, CloneFile) {
  RunTable({
      {"a placeholder",
       Clone("p", "x"),
       "0x980028 File 'p' not found.",
       "",
       {},
       "Impossible to clone file from 'p' to 'x'. File not found."},
      {"a missing name", Clone("x", "y"), "0x980028 File 'x' not found."},
      {"onto an existing name",
       Clone("a", "a2"),
       "0x98041A Target file 'a2' already exists.",
       "",
       {},
       "Impossible to clone file from 'a' to 'a2'. Target file already exists."},
      {"onto a placeholder", Clone("a", "p"), "0x98041A Target file 'p' already exists."},
      {"below the root", Clone("a", "/x"), "0x9800A0 '/' isn't a directory."},
      {"onto an empty name", Clone("a", ""), "0x98002C empty file name"},
      {"a locked file, keeping its times",
       Clone("b", "x"),
       "",
       "",
       {{"x", "4096 4096 3/2/3 120/70 L0 [21:200] {}"},
        {"count", "8"},
        {"#21", "r2 full w3/m3 k2 p200"}}},
      {"shared fragments",
       Clone("a", "x"),
       "",
       "",
       {{"x", "10000 4096 3/2/3 100/50 L0 [11:100 12:100 13:50] {}"},
        {"count", "8"},
        {"#11", "r3 full w3/m3 k2 p100"},
        {"#12", "r2 full w3/m3 k2 p100"},
        {"#13", "r2 part w3/m3 k2 p50"}}},
  });
}

// Dropping a file under its own lock leaves a placeholder that still holds the lock, so the count
// stays at 7. Without a lock the record goes. Dropping 'a' only lowers fragment 11 to one
// reference, because 'a2' shares it, and erases 12 and 13. Garbage lists just the chunks that a
// server holds: 12 gives 0xc0 and 0xc2 (12 * 16 + 0 and + 2), and 13 gives none.
TEST_F(NamespaceOperationsTest, DropFile) {
  RunTable({
      {"a missing name", Drop("x", 0, true), "", "false"},
      {"a live lease", Drop("b", 0, true), "0x980410 File 'b' is locked."},
      {"a lock it lacks", Drop("p", 0x61, true), "0x980411 Wrong lock ID 0x61 for file 'p'."},
      {"under the writer's lock",
       Drop("b", 0x50, true),
       "",
       "true",
       {{"b", "0 4096 3/2/3 P/P L1 [] {0x50}"}, {"#21", "-"}, {"garbage", "0x151@s1:1"}}},
      {"without a lock",
       Drop("a", 0, true),
       "",
       "true",
       {{"a", "-"},
        {"count", "6"},
        {"#11", "r1 full w3/m3 k2 p100"},
        {"#12", "-"},
        {"#13", "-"},
        {"garbage", "0xc0@s1:1 0xc2@s2:2"}}},
      {"an expired lease",
       Drop("e", 0, true),
       "",
       "true",
       {{"e", "-"}, {"count", "6"}, {"lease 0x70", "-"}}},
      {"a placeholder on a slave",
       Drop("p", 0, false),
       "",
       "true",
       {{"p", "-"}, {"count", "6"}, {"lease 0x60", "-"}}},
      {"the clone outlives its source",
       Drop("a2", 0, true),
       "",
       "true",
       {{"a2", "-"}, {"count", "6"}, {"#11", "r1 full w3/m3 k2 p100"}}},
  });
}

}  // namespace
}  // namespace Vardent
