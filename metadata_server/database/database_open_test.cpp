// The handlers that open, create, lock and unlock files, on memory and stored records.
#include <string>
#include <vector>

#include "metadata_server/database/database_namespace_test_util.h"

namespace Vardent {
namespace {

using testing::kTime;
using Run = std::function<std::string(Database&)>;

// Passed as the lock type, this makes ExtendedOpenCreate skip both CheckLock and Lock, so the lock
// id beside it is not used.
constexpr uint8_t kNoLock = 3;

// The creation parameters of an open request.
FileInfo Parameters(uint32_t fragmentSize, uint8_t n, uint8_t k, uint8_t q) {
  // Only the four fields that the handler reads on creation are set; the others matter only in its
  // answer.
  FileInfo info;
  info.fragmentSize = fragmentSize;
  info.n = n;
  info.k = k;
  info.q = q;
  return info;
}

// "<changed> <size> <mtime> <ctime> <fs> <n>/<k>/<q> <physical> unlock <id>"
Run Open(std::string path, uint8_t flags, uint8_t type, uint64_t lock, bool master,
         bool clientGiven = false, FileInfo in = Parameters(4096, 3, 2, 3)) {
  return [=](Database& d) {
    // The handler overwrites its `info`, and the table runs the closure twice, so each run starts
    // from a fresh copy of the captured parameters.
    FileInfo info = in;
    // Starts at 0, so "unlock 0x0" in an expected result means that the handler reported no id to
    // unlock.
    uint64_t unlock = 0;
    const bool changed =
        d.ExtendedOpenCreate(path, info, kTime, flags, type, lock, unlock, master, clientGiven);
    // Built from `info` after the call, so it shows what the handler reported. For 'a' the
    // physical size is 100 + 100 + 50 = 250, the sum over its fragments.
    return std::string(changed ? "true " : "false ") + std::to_string(info.logicalSize) + " " +
           std::to_string(info.modificationTime) + " " + std::to_string(info.creationTime) + " " +
           std::to_string(info.fragmentSize) + " " + std::to_string(info.n) + "/" +
           std::to_string(info.k) + "/" + std::to_string(info.q) + " " +
           std::to_string(info.physicalSize) + " unlock " + testing::Hex(unlock);
  };
}
// With `clientGiven` true the file must already hold the id: 0x80 on 'a' is refused, while 0x60 on
// 'p' is accepted and changes nothing, giving "false".
Run Lock(std::string path, uint8_t type, uint64_t lock, bool master, bool clientGiven = false) {
  return [=](Database& d) {
    uint64_t unlock = 0;
    const bool changed = d.LockFile(path, type, lock, unlock, master, clientGiven);
    return std::string(changed ? "true" : "false") + " unlock " + testing::Hex(unlock);
  };
}
Run Unlock(std::string path, uint64_t lock) {
  return [=](Database& d) {
    d.UnlockFile(path, lock);
    return std::string();
  };
}

class OpenAndLockTest : public testing::NamespaceTest {};

// Flags are sums of bits: 1 creates, 2 truncates, 4 is exclusive and 8 ignores leases. So 0x18
// loses its 8 and is reported as 16, and 0x06 on 'a' is refused as existing before anything is
// truncated. On 'b', flag 8 and a slave lead to the same result: the exclusive lock 0x80 replaces
// the live writer 0x50 and its lease. A shared lock, type 0, joins the writer instead, and the
// level stays L1.
TEST_F(OpenAndLockTest, ExtendedOpenCreate) {
  // Serves twice: creating 'x' with it is refused, while opening the existing 'a' ignores it and
  // reports a's own 3/2/3.
  const FileInfo no_k = Parameters(4096, 3, 0, 3);
  // 4097 leaves a remainder of 1 when divided by K = 2.
  const FileInfo odd_size = Parameters(4097, 3, 2, 3);
  // N = 1 is below K = 2, while Q and the size are valid, so only the test of N can refuse it.
  const FileInfo small_n = Parameters(4096, 1, 2, 3);
  const FileInfo small_q = Parameters(4096, 3, 2, 1);
  // Accepted, because 0 divides by K without a remainder. The new file then has a fragment size of
  // 0.
  const FileInfo no_size = Parameters(0, 3, 2, 3);
  RunTable({
      {"an unsupported flag",
       Open("a", 0x10, kNoLock, 0, true),
       "0x988072 Unsupported flags: 16",
       "",
       {},
       "Open/create 'a': Unsupported flags: 16."},
      {"bit 3 is cleared first", Open("a", 0x18, kNoLock, 0, true),
       "0x988072 Unsupported flags: 16"},
      {"a missing name",
       Open("x", 0, kNoLock, 0, true),
       "0x980028 File 'x' does not exist.",
       "",
       {},
       "File 'x' does not exist."},
      {"the lock check comes first", Open("x", 0, 1, 0, true),
       "0x980411 Invalid lock ID 0x0 for 'x'."},
      {"K 0", Open("x", 1, kNoLock, 0, true, false, no_k),
       "0x980007 Inconsistent NKQ and fragment size parameters."},
      {"a size not divisible by K", Open("x", 1, kNoLock, 0, true, false, odd_size),
       "0x980007 Inconsistent NKQ and fragment size parameters."},
      {"N below K", Open("x", 1, kNoLock, 0, true, false, small_n),
       "0x980007 Inconsistent NKQ and fragment size parameters."},
      {"Q below K", Open("x", 1, kNoLock, 0, true, false, small_q),
       "0x980007 Inconsistent NKQ and fragment size parameters."},
      {"parameters of an existing file are ignored", Open("a", 1, kNoLock, 0, true, false, no_k),
       "", "false 10000 100 50 4096 3/2/3 250 unlock 0x0"},
      {"a fragment size of 0",
       Open("x", 1, kNoLock, 0, true, false, no_size),
       "",
       "true 0 9 9 0 3/2/3 0 unlock 0x0",
       {{"x", "0 0 3/2/3 9/9 L0 [] {}"}, {"count", "8"}}},
      {"create under a lock",
       Open("x", 1, 1, 0x80, true),
       "",
       "true 0 9 9 4096 3/2/3 0 unlock 0x0",
       {{"x", "0 4096 3/2/3 9/9 L1 [] {0x80}"}, {"count", "8"}, {"lease 0x80", "held"}}},
      {"create below the root", Open("/x", 1, kNoLock, 0, true), "0x9800A0 '/' isn't a directory."},
      {"create an unstorable name",
       Open("x\0y", 1, kNoLock, 0, true),  // "x", cut at the zero
       "",
       "true 0 9 9 4096 3/2/3 0 unlock 0x0",
       {{"x", "0 4096 3/2/3 9/9 L0 [] {}"}, {"count", "8"}}},
      {"create a name with a zero byte", Open(std::string("x\0y", 3), 1, kNoLock, 0, true),
       "0x98002C Invalid file name."},
      {"exclusive on an existing file",
       Open("a", 0x06, kNoLock, 0, true),
       "0x98041A File 'a' already exist.",
       "",
       {},
       "File 'a' already exist."},
      {"exclusive creation",
       Open("x", 0x05, kNoLock, 0, true),
       "",
       "true 0 9 9 4096 3/2/3 0 unlock 0x0",
       {{"x", "0 4096 3/2/3 9/9 L0 [] {}"}, {"count", "8"}}},
      {"truncate",
       Open("a", 0x03, kNoLock, 0, true),
       "",
       "true 0 9 50 4096 3/2/3 0 unlock 0x0",
       {{"a", "0 4096 3/2/3 9/50 L0 [] {}"},
        {"#11", "r1 full w3/m3 k2 p100"},
        {"#12", "-"},
        {"#13", "-"},
        {"garbage", "0xc0@s1:1 0xc2@s2:2"}}},
      {"truncate an empty file", Open("e", 0x02, kNoLock, 0, true), "",
       "false 0 130 80 4096 3/2/3 0 unlock 0x0"},
      {"a placeholder becomes a file with its locks",
       Open("p", 0x01, 2, 0x60, true, true),
       "",
       "true 0 9 9 4096 3/2/3 0 unlock 0x0",
       {{"p", "0 4096 3/2/3 9/9 L2 [] {0x60}"}}},
      {"a placeholder does not exist", Open("p", 0, kNoLock, 0, true),
       "0x980028 File 'p' does not exist."},
      {"a live writer", Open("b", 0, 2, 0x80, true), "0x980410 File 'b' is locked."},
      {"a live writer, judged without leases",
       Open("b", 0x08, 2, 0x80, true),
       "",
       "true 4096 120 70 4096 3/2/3 200 unlock 0x0",
       {{"b", "4096 4096 3/2/3 120/70 L2 [21:200] {0x80}"},
        {"lease 0x50", "-"},
        {"lease 0x80", "held"}}},
      {"a live writer on a slave",
       Open("b", 0, 2, 0x80, false),
       "",
       "true 4096 120 70 4096 3/2/3 200 unlock 0x0",
       {{"b", "4096 4096 3/2/3 120/70 L2 [21:200] {0x80}"},
        {"lease 0x50", "-"},
        {"lease 0x80", "held"}}},
      {"a shared lock beside the writer",
       Open("b", 0, 0, 0x80, true),
       "",
       "true 4096 120 70 4096 3/2/3 200 unlock 0x0",
       {{"b", "4096 4096 3/2/3 120/70 L1 [21:200] {0x50 0x80}"}, {"lease 0x80", "held"}}},
      {"a client's id the file lacks", Open("a", 0, 0, 0x80, true, true),
       "0x980411 Invalid lock ID 0x80 for 'a'."},
  });
}

// Types 0, 1 and 2 lead to levels L0, L1 and L2; a shared lock therefore shows only in the id
// list. The shared holder 0x70 of 'e' has expired, so it does not stop a writer, yet its id stays
// in the list behind the new 0x80. Unlocking the last id erases a placeholder along with its lease
// entry, but a real file stays, at L0 with no ids.
TEST_F(OpenAndLockTest, LockAndUnlock) {
  // 4294967295 is 0xFFFFFFFF, the fragment size LockFile gives a reserved name. P/P are the
  // placeholder times, and L1 comes from lock type 1.
  const std::string x_placeholder = "0 4294967295 0/0/0 P/P L1 [] {0x80}";
  RunTable({
      {"a missing name",
       Lock("x", 1, 0x80, true),
       "",
       "true unlock 0x0",
       {{"x", x_placeholder}, {"count", "8"}, {"lease 0x80", "held"}}},
      {"lock id 0", Lock("x", 1, 0, true), "0x980411 Invalid lock ID 0x0 for 'x'."},
      {"an unknown type", Lock("x", 5, 0x80, true), "0x980411 Invalid lock type 5 for 'x'."},
      {"a live writer", Lock("b", 1, 0x80, true), "0x980410 File 'b' is locked."},
      {"an expired shared holder",
       Lock("e", 1, 0x80, true),
       "",
       "true unlock 0x0",
       {{"e", "0 4096 3/2/3 130/80 L1 [] {0x80 0x70}"}, {"lease 0x80", "held"}}},
      {"below the root", Lock("/x", 0, 0x80, true), "0x9800A0 '/' isn't a directory."},
      {"an unstorable name", Lock(std::string(Database::kMaxNameLength + 1, 'n'), 0, 0x80, true),
       "0x98002C Invalid file name."},
      {"a client's id the file lacks", Lock("a", 0, 0x80, true, true),
       "0x980411 Invalid lock ID 0x80 for 'a'."},
      {"the same lock again", Lock("p", 2, 0x60, true, true), "", "false unlock 0x0"},
      {"unlock a missing name",
       Unlock("x", 0x80),
       "0x980028 File 'x' not found.",
       "",
       {},
       "File 'x' not found."},
      {"unlock an id the file lacks", Unlock("b", 0x51),
       "0x980411 Wrong lock ID 0x51 for file 'b'."},
      {"unlock a placeholder's last id",
       Unlock("p", 0x60),
       "",
       "",
       {{"p", "-"}, {"count", "6"}, {"lease 0x60", "-"}},
       "Erase lock-held file 'p'."},
      {"unlock a file's last id",
       Unlock("b", 0x50),
       "",
       "",
       {{"b", "4096 4096 3/2/3 120/70 L0 [21:200] {}"}}},
      {"a placeholder keeps its other ids",
       Unlock("x", 0x80),
       "",
       "",
       {{"x", "0 4294967295 0/0/0 P/P L0 [] {0x61}"}},
       "",
       [](Database& d) {
         // This setup runs before the table takes its starting state, so the new record, the count
         // and both leases are already part of it. The expected change then shows only the unlock:
         // 0x80 leaves the list, 0x61 remains, and that remaining id keeps the placeholder alive.
         uint64_t unlock = 0;
         d.LockFile("x", 0, 0x80, unlock, false, false);
         d.LockFile("x", 0, 0x61, unlock, false, false);
       }},
  });
}

// Follows one name through three handlers in a row, which a table case cannot show because each
// case starts from a new database.
TEST_F(OpenAndLockTest, APlaceholderBecomesAFileAndKeepsItsLock) {
  // Works on memory records only. RunTable is not used here, so the test has to build the base
  // namespace itself.
  Build(false);
  uint64_t unlock = 0;
  EXPECT_TRUE(database_->LockFile("x", 1, 0x80, unlock, true, false));
  FileInfo info = Parameters(8192, 4, 2, 4);
  // Asks for no lock and passes id 0, so the reservation under 0x80 is neither checked nor
  // replaced. The parameters are valid: 8192 divides by 2, and N and Q are both 4.
  EXPECT_TRUE(database_->ExtendedOpenCreate("x", info, 20, 0x01, kNoLock, 0, unlock, true, false));
  // The record took the new parameters and time 20, while L1 and 0x80 survive from LockFile
  // because the placeholder's record was reused.
  EXPECT_EQ(testing::Describe(database_->GetTrie().Find("x")), "0 8192 4/2/4 20/20 L1 [] {0x80}");
  database_->UnlockFile("x", 0x80);  // a real file stays
  // Unlocking removes the id and the level but leaves both times at 20. Had the name still been a
  // placeholder, losing its last id would have erased it.
  EXPECT_EQ(testing::Describe(database_->GetTrie().Find("x")), "0 8192 4/2/4 20/20 L0 [] {}");
}

}  // namespace
}  // namespace Vardent
