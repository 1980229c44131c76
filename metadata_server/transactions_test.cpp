// The transaction classes: journal bodies, the factory, the lock id rule, and
// a journal written by them restoring the namespace a database reached
// directly.
#include "metadata_server/transactions.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "connection_manager/task_test_util.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "requests/reported_states.h"
#include "requests/wire_bytes_test_util.h"

namespace Vardent {
namespace {

// Journal bodies: integers little-endian, strings with a uint64 length.
using Body = testing::WireBytes;

// Leases are judged against a clock that stands still.
Clock::time_point FixedNow() { return Clock::time_point(std::chrono::seconds(1000)); }

// Default index given by Numbered. The lock id a main server derives from it is the bitwise
// inverse, 0xFFFFFFFFFFFFFFD5.
constexpr uint64_t kIndex = 0x2A;
// Eight different bytes, so a wrong byte order or a time cut short shows up when bodies are
// compared.
constexpr uint64_t kTime = 0x0102030405060708;

// Builds a transaction as if the journal had already numbered it. Index and time form the 16-byte
// head in front of the type's own fields; those keep their defaults until the caller sets them.
template <class T>
std::shared_ptr<T> Numbered(uint64_t index = kIndex, uint64_t time = kTime) {
  auto transaction = std::make_shared<T>();
  transaction->IndexRef() = index;
  transaction->TimeRef() = time;
  return transaction;
}

// Returns the exact bytes a transaction writes. Serialize moves `target` forward, so the written
// length is the buffer size minus what is left: a SetNKQ of 19 bytes gets a buffer of 26, leaves
// 7, and the result is cut to 19.
std::string Serialized(const Transaction& transaction) {
  // Room to spare: Serialize must stop at its own size.
  std::string bytes(transaction.GetSize() + 7, '\xEE');
  // `target` points into the storage of `bytes`, so the string must not be resized until the last
  // use of `target`'s memory is over.
  MutableBuffer target(bytes.data(), bytes.size());
  transaction.Serialize(target, TransactionSerializationTraits());
  EXPECT_EQ(bytes.size() - target.GetSize(), transaction.GetSize());
  bytes.resize(bytes.size() - target.GetSize());
  return bytes;
}

// Goes through the factory as a journal reader would. Gives null for an unknown type id, and
// expects the body to be consumed to its last byte, so a field that is skipped on reading is
// noticed.
std::shared_ptr<Transaction> ReadBack(uint64_t type_id, const std::string& bytes) {
  auto transaction = MakeTransaction(type_id);
  if (transaction == nullptr) return nullptr;
  ConstBuffer source(bytes.data(), bytes.size());
  transaction->Deserialize(source, TransactionSerializationTraits());
  EXPECT_EQ(source.GetSize(), 0u);
  return transaction;
}

// One expected encoding. `make` returns a new object on each call, and `body` is written out by
// hand in the order and widths of the journal, not derived from the class.
struct BodyRow {
  std::string name;
  // Used both ways: the id the object must report and the id that must make the same class through
  // the factory.
  uint64_t type;
  std::function<std::shared_ptr<Transaction>()> make;
  std::string body;  // after index and time
};

// Twelve rows, one for each current layout built here. Neighbouring fields of equal width hold
// different values, so two fields written in swapped order change the bytes.
std::vector<BodyRow> BodyRows() {
  std::vector<BodyRow> rows;
  // The widest mix of field sizes: 10 bytes of path with its length, then 48 bytes of numbers,
  // which with the 16-byte head make 74. The fragment index and physical size take 4 bytes, the
  // logical size 8.
  rows.push_back({"SetFragment", 0xb6eb714e6c127de8,
                  [] {
                    auto t = Numbered<SetFragmentTransaction>();
                    t->path = "/f";
                    t->lockId = 0x11;
                    t->fragmentIndex = 0x22;
                    t->fragmentId = 0x33;
                    t->oldFragmentId = 0x44;
                    t->physicalSize = 0x55;
                    t->logicalSize = 0x66;
                    t->relative = 1;
                    t->n = 3;
                    t->k = 2;
                    t->q = 4;
                    t->fragmentSize = 0x1000;
                    return t;
                  },
                  Body()
                      .Str64("/f")
                      .U64(0x11)
                      .U32(0x22)
                      .U64(0x33)
                      .U64(0x44)
                      .U32(0x55)
                      .U64(0x66)
                      .U8(1)
                      .U8(3)
                      .U8(2)
                      .U8(4)
                      .U32(0x1000)
                      .Get()});
  rows.push_back({"MkDir", 0xf0eae5eb89924f59,
                  [] {
                    auto t = Numbered<MkDirTransaction>();
                    t->path = "/d";
                    return t;
                  },
                  Body().Str64("/d").Get()});
  rows.push_back({"RmDir", 0xaf74fbd29d5ac567,
                  [] {
                    auto t = Numbered<RmDirTransaction>();
                    t->path = "/d";
                    return t;
                  },
                  Body().Str64("/d").Get()});
  rows.push_back({"DropFile", 0x240f885d2fe24a29,
                  [] {
                    auto t = Numbered<DropFileTransaction>();
                    t->path = "/f";
                    t->lockId = 7;
                    return t;
                  },
                  Body().Str64("/f").U64(7).Get()});
  rows.push_back({"RenameFile", 0x888de6b417f6252d,
                  [] {
                    auto t = Numbered<RenameFileTransaction>();
                    t->sourcePath = "/a";
                    t->targetPath = "/bb";
                    t->sourceLockId = 9;
                    return t;
                  },
                  Body().Str64("/a").Str64("/bb").U64(9).Get()});
  rows.push_back({"RenameFileOverwrite", 0x52b5ef1356916d24,
                  [] {
                    auto t = Numbered<RenameFileOverwriteTransaction>();
                    t->sourcePath = "/a";
                    t->targetPath = "/bb";
                    t->sourceLockId = 9;
                    t->targetLockId = 10;
                    return t;
                  },
                  Body().Str64("/a").Str64("/bb").U64(9).U64(10).Get()});
  rows.push_back({"SwapFiles", 0xdb6f286355c2484b,
                  [] {
                    auto t = Numbered<SwapFilesTransaction>();
                    t->firstPath = "/a";
                    t->secondPath = "/bb";
                    t->firstLockId = 9;
                    t->secondLockId = 10;
                    return t;
                  },
                  Body().Str64("/a").Str64("/bb").U64(9).U64(10).Get()});
  rows.push_back({"CloneFile", 0xa6cb3e4ae41e4c1c,
                  [] {
                    auto t = Numbered<CloneFileTransaction>();
                    t->sourcePath = "/a";
                    t->targetPath = "/bb";
                    return t;
                  },
                  Body().Str64("/a").Str64("/bb").Get()});
  // The lock id comes before the unlock id. With the path "/f" it starts at byte 27: 16 of head, 8
  // of path length, 2 of path, 1 of lock type.
  rows.push_back({"LockFile", 0x3f6142ca45a93666,
                  [] {
                    auto t = Numbered<LockFileTransaction>();
                    t->path = "/f";
                    t->lockType = 1;
                    t->lockId = 0x77;
                    t->unlockId = 0x88;
                    return t;
                  },
                  Body().Str64("/f").U8(1).U64(0x77).U64(0x88).Get()});
  rows.push_back({"UnlockFile", 0xa798cda317bc5c94,
                  [] {
                    auto t = Numbered<UnlockFileTransaction>();
                    t->path = "/f";
                    t->lockId = 0x77;
                    return t;
                  },
                  Body().Str64("/f").U64(0x77).Get()});
  // Of `info`, the record carries n, k, q and the fragment size and nothing else: 35 bytes of body
  // in total.
  rows.push_back(
      {"ExtendedOpenCreate", 0x99333204db5df62a,
       [] {
         auto t = Numbered<ExtendedOpenCreateTransaction>();
         t->path = "/f";
         t->flags = 5;
         t->lockType = 2;
         t->lockId = 0x77;
         t->unlockId = 0x88;
         t->info.n = 3;
         t->info.k = 2;
         t->info.q = 4;
         t->info.fragmentSize = 0x2000;
         return t;
       },
       Body().Str64("/f").U8(5).U8(2).U64(0x77).U64(0x88).U8(3).U8(2).U8(4).U32(0x2000).Get()});
  rows.push_back({"SetNKQ", 0x7cff6b0c5e354293,
                  [] {
                    auto t = Numbered<SetNKQTransaction>();
                    t->n = 3;
                    t->k = 2;
                    t->q = 4;
                    return t;
                  },
                  Body().U8(3).U8(2).U8(4).Get()});
  return rows;
}

// Compares bytes instead of fields: the object read back is serialized again, so a field lost or
// altered on reading shows as a difference without a comparison per class.
TEST(TransactionClassesTest, BodiesSizesTypeIdsAndRoundTrips) {
  const std::string head = Body().U64(kIndex).U64(kTime).Get();
  for (const BodyRow& row : BodyRows()) {
    SCOPED_TRACE(row.name);
    const auto transaction = row.make();
    EXPECT_EQ(transaction->GetTypeId(), row.type);
    const std::string bytes = Serialized(*transaction);
    EXPECT_EQ(bytes, head + row.body);
    EXPECT_EQ(transaction->GetSize(), bytes.size());
    const auto read = ReadBack(row.type, bytes);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetTypeId(), row.type);
    EXPECT_EQ(read->GetIndex(), kIndex);
    EXPECT_EQ(read->GetTime(), kTime);
    EXPECT_EQ(Serialized(*read), bytes);
    // A short body fails with the buffer's error.
    auto truncated = MakeTransaction(row.type);
    // One byte less cuts into the last field, whatever its width, so the failure comes at the very
    // end of the body, after the earlier fields were read.
    ConstBuffer short_source(bytes.data(), bytes.size() - 1);
    try {
      truncated->Deserialize(short_source, TransactionSerializationTraits());
      ADD_FAILURE() << "read past the end";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x980835u);
    }
  }
}

// The same encoding spelled out byte by byte, without the builder used for the rows, so a mistake
// shared by builder and class cannot hide.
TEST(TransactionClassesTest, HandWrittenRecords) {
  auto nkq = Numbered<SetNKQTransaction>(1, 2);
  nkq->n = 3;
  nkq->k = 2;
  nkq->q = 1;
  // 8 for the index, 8 for the time and one byte each for n, k and q.
  EXPECT_EQ(nkq->GetSize(), 19u);
  EXPECT_EQ(Serialized(*nkq), testing::Bytes("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
                                             "03 02 01"));
  auto mkdir = Numbered<MkDirTransaction>(1, 2);
  // An empty path still writes its 8-byte length: 16 + 8 = 24.
  EXPECT_EQ(mkdir->GetSize(), 24u);
  EXPECT_EQ(Serialized(*mkdir), testing::Bytes("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
                                               "00 00 00 00 00 00 00 00"));
  auto clone = Numbered<CloneFileTransaction>(1, 2);
  clone->sourcePath = "ab";
  clone->targetPath = "c";
  // Head, two 8-byte lengths, then three characters in total for "ab" and "c": 35 bytes.
  EXPECT_EQ(clone->GetSize(), 16u + 16 + 3);
  EXPECT_EQ(Serialized(*clone), testing::Bytes("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
                                               "02 00 00 00 00 00 00 00 61 62 "
                                               "01 00 00 00 00 00 00 00 63"));
}

// Twelve ids come from the rows; the two listed by hand belong to older record layouts, which can
// be read but are written back under a current id.
TEST(TransactionClassesTest, FactoryKnowsFourteenIdsAndNothingElse) {
  for (const BodyRow& row : BodyRows()) {
    EXPECT_NE(MakeTransaction(row.type), nullptr) << row.name;
  }
  EXPECT_NE(MakeTransaction(0xecdd5f377f874fd1), nullptr);
  EXPECT_NE(MakeTransaction(0x4193624b829ee075), nullptr);
  // An unknown id gives null and does not throw, so callers have to check the result.
  EXPECT_EQ(MakeTransaction(0), nullptr);
  EXPECT_EQ(MakeTransaction(0x7E57000000000001), nullptr);
  // Each call makes a new object.
  EXPECT_NE(MakeTransaction(0xf0eae5eb89924f59), MakeTransaction(0xf0eae5eb89924f59));
}

// Reading an old id yields an object that reports the current id. Serializing it therefore
// upgrades the record, and fields the old layout lacked need a defined value.
TEST(TransactionClassesTest, OldRecordsAreReadAndWrittenBackInTheCurrentForm) {
  const std::string head = Body().U64(kIndex).U64(kTime).Get();
  // The old lock body ends after the lock id; the unlock id it lacks must come out as zero, not as
  // leftover memory.
  const auto lock = ReadBack(0xecdd5f377f874fd1, head + Body().Str64("/f").U8(1).U64(0x77).Get());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->GetTypeId(), 0x3f6142ca45a93666u);
  EXPECT_EQ(Serialized(*lock), head + Body().Str64("/f").U8(1).U64(0x77).U64(0).Get());

  const auto open = ReadBack(0x4193624b829ee075,
                             head + Body().Str64("/f").U8(1).U8(2).U64(0x77).U8(3).U8(2).Get());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->GetTypeId(), 0x99333204db5df62au);
  // Q takes N; no unlock id and no fragment size.
  EXPECT_EQ(Serialized(*open),
            head + Body().Str64("/f").U8(1).U8(2).U64(0x77).U64(0).U8(3).U8(2).U8(3).U32(0).Get());
}

// The limit applies to the body as a whole: two paths of 40000 characters exceed it together,
// while one of them beside a single character passes.
TEST(TransactionClassesTest, OversizedRecordsAreRefused) {
  auto rename = Numbered<RenameFileTransaction>();
  rename->sourcePath = std::string(40000, 'a');
  rename->targetPath = std::string(40000, 'b');
  try {
    rename->CheckRecordSize();
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980834u);
  }
  rename->targetPath = "b";
  EXPECT_NO_THROW(rename->CheckRecordSize());
}

// Two names near 30 KB, as an older snapshot may hold: the record of the
// largest body accepted fits the journal writer, one byte more is refused
// before anything is applied or journaled.
TEST(TransactionClassesTest, ChangesOfTwoLongNamesAreRefusedBeyondTheJournalRecord) {
  // The two names go to the first and second path of the type; lock ids keep their defaults, since
  // they take the same space whatever their value.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Transaction>(const std::string&, const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"rename",
       [](const std::string& a, const std::string& b) {
         auto t = Numbered<RenameFileTransaction>();
         t->sourcePath = a;
         t->targetPath = b;
         return t;
       }},
      {"rename over",
       [](const std::string& a, const std::string& b) {
         auto t = Numbered<RenameFileOverwriteTransaction>();
         t->sourcePath = a;
         t->targetPath = b;
         return t;
       }},
      {"swap",
       [](const std::string& a, const std::string& b) {
         auto t = Numbered<SwapFilesTransaction>();
         t->firstPath = a;
         t->secondPath = b;
         return t;
       }},
  };
  // The real journal serializer, needed because the record is larger than the body; the test ties
  // the body limit to the record limit through it.
  const auto serializer =
      TransactionsJournalFormat::Version4(SnapshotDigest{}, 1).MakeSerializer([](uint64_t type_id) {
        return MakeTransaction(type_id);
      });
  const std::string first(30000, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty second name GetSize gives the fixed part plus 30000, for a rename 16 + 8 + 8 +
    // 8 + 30000 = 30040. A name costs one byte per character, so filling the rest lands exactly on
    // the limit.
    const uint64_t rest = Transaction::kMaxBodySize - c.make(first, "")->GetSize();
    const auto largest = c.make(first, std::string(rest, 'b'));
    EXPECT_NO_THROW(largest->CheckRecordSize());
    // Equality, not just "at most": the body limit plus the serializer's framing must use up the
    // record limit. Changing either constant or the framing alone breaks this.
    EXPECT_EQ(serializer->GetSize(*largest), TransactionsJournal::kMaxRecordSize);

    // One character past the limit. Process reports the refusal twice, as its return value and to
    // the handler, and both must carry the same code.
    const auto over = c.make(first, std::string(rest + 1, 'b'));
    uint32_t result = 0;
    over->AddHandler([&](const Error& error) { result = error.GetCode(); });
    EXPECT_EQ(over->Process().GetCode(), 0x980834u);
    EXPECT_EQ(result, 0x980834u);
  }
}

// A database with one plain file, "f".
class LockRuleTest : public ::testing::Test {
 protected:
  // The clock is fixed before the first change, so no lease can run out during a test however
  // slowly it runs. Setting a fragment is what brings "f" into being.
  LockRuleTest() {
    database_.GetLocksMonitor().SetClock(&FixedNow);
    database_.SetFragment({.time = 1,
                           .path = "f",
                           .newId = 1,
                           .physicalSize = 100,
                           .size = 4096,
                           .n = 3,
                           .k = 2,
                           .q = 3,
                           .fragmentSize = 4096});
  }

  // Apply is not handed a database, yet the tests look for its effects here, so this object must
  // be alive while transactions run.
  Database database_;
};

// Checks who chooses the lock id. The outcome depends on the server state, on whether an id was
// given and on whether a lock is wanted at all; type 3 in an open asks for none.
TEST_F(LockRuleTest, LockIdsByStateGivenIdAndLockType) {
  // A main server treats a non-zero id as the client's, which the file must
  // already hold (refused with 0x980411 on a fresh file); elsewhere the id
  // is the master's and is taken as it comes.
  struct Case {
    bool lock_file;  // else ExtendedOpenCreate
    uint8_t state;
    uint64_t id;
    uint8_t type;
    // ~kIndex is a marker here, as the index moves on with each case; the loop turns it into the
    // inverse of the index in use.
    uint64_t expected;  // ~kIndex: the inverted index
    uint32_t code;
  } const cases[] = {
      {true, RedundancyTraits::Master, 0, 1, ~kIndex, 0},
      {true, RedundancyTraits::Solo, 0, 0, ~kIndex, 0},
      {true, RedundancyTraits::Master, 0x99, 1, 0x99, 0x980411},
      {true, RedundancyTraits::Slave, 0x99, 1, 0x99, 0},
      {true, 0, 0x99, 1, 0x99, 0},  // journal replay
      {false, RedundancyTraits::Master, 0, 1, ~kIndex, 0},
      {false, RedundancyTraits::Solo, 0, 3, 0, 0},  // no lock: no id
      {false, RedundancyTraits::Master, 0x99, 1, 0x99, 0x980411},
      {false, RedundancyTraits::Master, 0x99, 3, 0x99, 0},
      {false, RedundancyTraits::Slave, 0x99, 1, 0x99, 0},
      {false, 0, 0x99, 1, 0x99, 0},
  };
  // Grows with each case, which gives a new file name and a new derived id, so a lock left by one
  // case cannot influence the next.
  uint64_t index = kIndex;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " state " + std::to_string(c.state) + " type " +
                 std::to_string(c.type) + (c.lock_file ? " lock" : " open"));
    // A fresh file each time.
    const std::string path = "l" + std::to_string(index);
    // The first case runs with index 42 and expects ~42, the second with 43 and expects ~43. Other
    // expected ids are compared as they stand.
    const uint64_t expected = c.expected == ~kIndex ? ~index : c.expected;
    std::shared_ptr<Transaction> transaction;
    // Reads the id through the concrete type after Apply, which rewrites it in place. The captured
    // pointer keeps access to the field once the object is held as a plain Transaction.
    std::function<uint64_t()> lock_id;
    if (c.lock_file) {
      auto t = Numbered<LockFileTransaction>(index);
      t->path = path;
      t->lockType = c.type;
      t->lockId = c.id;
      lock_id = [t] { return t->lockId; };
      transaction = t;
    } else {
      auto t = Numbered<ExtendedOpenCreateTransaction>(index);
      t->path = path;
      t->flags = 1;
      t->lockType = c.type;
      t->lockId = c.id;
      t->info = FileInfo(0, 0, 0, 4096, 3, 2, 3, 0);
      lock_id = [t] { return t->lockId; };
      transaction = t;
    }
    // The state selects the rule for the id, so it has to be set before Apply.
    transaction->SetState(c.state);
    uint32_t code = 0;
    try {
      // Nothing created the path beforehand: both kinds are expected to work on a name the
      // database has not seen yet.
      transaction->Apply();
    } catch (const Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, c.code);
    // Checked after a refusal too: a client's id that the file does not hold is left as given and
    // not replaced.
    EXPECT_EQ(lock_id(), expected);
    // For the path "l42" the id starts at 16 + 8 + 3 + 1 = 28. It has to be in the record because
    // a slave or a replay takes the id as it comes and would not derive it.
    if (c.lock_file && code == 0) {
      // The record carries the id so settled.
      EXPECT_EQ(Serialized(*transaction).substr(16 + 8 + path.size() + 1, 8),
                Body().U64(expected).Get());
    }
    ++index;
  }
}

// Applies the old classes directly, without reading them from bytes, so the values their layouts
// lack must be settled by Apply itself.
TEST_F(LockRuleTest, OldLayoutsApplyWithoutUnlockIdAndWithQFromN) {
  auto lock = std::make_shared<Deprecated::LockFileTransaction>();
  lock->IndexRef() = 5;
  // As master with no id given, the old lock follows the current rule and gets the inverse of
  // index 5.
  lock->SetState(RedundancyTraits::Master);
  lock->path = "f";
  lock->lockType = 1;
  lock->unlockId = 0x1234;  // never part of the old layout
  lock->Apply();
  EXPECT_EQ(lock->unlockId, 0u);
  EXPECT_EQ(lock->lockId, ~uint64_t{5});

  auto open = std::make_shared<Deprecated::ExtendedOpenCreateTransaction>();
  open->IndexRef() = 6;
  open->path = "new";
  open->flags = 1;
  // Type 3 takes no lock, which leaves the layout of the new file as the thing under test: q is
  // left unset here and must come out as n, 3.
  open->lockType = 3;
  open->info.n = 3;
  open->info.k = 2;
  open->Apply();
  const FileInfo info = database_.GetFileInfo("new");
  EXPECT_EQ(info.q, 3);
  EXPECT_EQ(info.n, 3);
  EXPECT_EQ(info.fragmentSize, 0u);
}

// The failure of Apply must reach the caller and the handler with the same code, and the handler
// must run once however often completion is signalled.
TEST_F(LockRuleTest, ApplyFailureCompletesOnceThroughProcess) {
  auto t = Numbered<UnlockFileTransaction>();
  t->path = "/missing";
  t->lockId = 1;
  int calls = 0;
  uint32_t code = 0;
  t->AddHandler([&](const Error& error) {
    ++calls;
    code = error.GetCode();
  });
  // EXPECT_EQ takes its arguments by reference, so `code` is compared after Process has returned
  // and the handler has stored the error.
  EXPECT_EQ(t->Process().GetCode(), code);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(code, 0u);
  // A second completion, now with success, must neither call the handler again nor replace the
  // error.
  t->Complete(Success());
  EXPECT_EQ(calls, 1);
}

// ---- Differential: through transactions and the journal, and directly ----

const std::vector<std::string> kPool = {"/", "/d", "f0", "f1", "f2", "g/h", "g"};

// One change with every value either form needs.
struct Change {
  // Selects the operation in both switches, which must agree on the numbering: 0 to 7 are separate
  // operations, and 8 and 9 both set a fragment.
  int kind = 0;
  std::string one, other;
  // lock1 belongs to `one` and lock2 to `other`.
  uint64_t lock1 = 0, lock2 = 0;
  // Means "overwrite the target" for a rename and "size is relative" for a fragment; the other
  // kinds ignore it.
  bool flag = false;
  uint8_t flags = 0, type = 0;
  uint64_t unlock = 0;
  uint32_t slot = 0;
  uint64_t new_id = 0, old_id = 0;
  // Signed, because a relative change may shrink the file. The transaction carries it as unsigned:
  // -4096 travels as 0xFFFFFFFFFFFFF000.
  int64_t size = 0;
  uint32_t physical = 0;
  uint8_t k = 2;
};

// The master's rule, applied by hand for the direct form.
bool MasterLockId(uint64_t& id, uint64_t index) {
  // The result tells whose id it is: true for one given by the client, which the file must already
  // hold, false for one derived here. With index 7 a zero id becomes 0xFFFFFFFFFFFFFFF8.
  if (id != 0) return true;
  id = ~index;
  return false;
}

// Applies directly as a main server would; false when nothing changed.
bool ApplyDirectly(Database& d, const Change& c, uint64_t index, uint64_t time) {
  // The result decides whether the step uses up an index. Drop, open and lock pass on the
  // database's own answer; the others count as a change unless they throw.
  switch (c.kind) {
    case 0:
      d.MakeDir(time, c.one);
      return true;
    case 1:
      if (c.flag) {
        d.RenameFile(time, c.one, c.other, c.lock1, c.lock2, true, true);
      } else {
        d.RenameFile(time, c.one, c.other, c.lock1, 0, true, false);
      }
      return true;
    case 2:
      d.SwapFiles(time, c.one, c.other, c.lock1, c.lock2, true);
      return true;
    case 3:
      d.CloneFile(time, c.one, c.other);
      return true;
    case 4:
      return d.DropFile(time, c.one, c.lock1, true);
    case 5: {
      // Local copies, because the change is const and is used again later for the journaled pass,
      // which must start from the ids as picked.
      uint64_t lock = c.lock1;
      uint64_t unlock = c.unlock;
      // The type is tested first so that an open without a lock skips the rule and keeps a zero id
      // as zero, as the transaction does.
      const bool given = c.type != 3 && MasterLockId(lock, index);
      FileInfo info(0, 0, 0, 4096, 3, 2, 3, 0);
      return d.ExtendedOpenCreate(c.one, info, time, c.flags, c.type, lock, unlock, true, given);
    }
    case 6: {
      uint64_t lock = c.lock1;
      uint64_t unlock = c.unlock;
      const bool given = MasterLockId(lock, index);
      return d.LockFile(c.one, c.type, lock, unlock, true, given);
    }
    case 7:
      d.UnlockFile(c.one, c.lock1);
      return true;
    default:
      // The fixed layout values must match those set in AsTransaction, or the two forms would
      // describe different changes and the comparison would fail for no real reason.
      d.SetFragment({.time = time,
                     .path = c.one,
                     .lockId = c.lock1,
                     .isMaster = true,
                     .index = c.slot,
                     .newId = c.new_id,
                     .oldId = c.old_id,
                     .physicalSize = c.physical,
                     .size = c.size,
                     .relative = c.flag,
                     .n = 3,
                     .k = c.k,
                     .q = 3,
                     .fragmentSize = 4096});
      return true;
  }
}

// The same change as a transaction. Lock ids are passed on as picked, zero included: settling them
// is the transaction's own job and part of what is compared.
std::shared_ptr<Transaction> AsTransaction(const Change& c, uint64_t index, uint64_t time) {
  switch (c.kind) {
    case 0: {
      auto t = Numbered<MkDirTransaction>(index, time);
      t->path = c.one;
      return t;
    }
    case 1: {
      if (c.flag) {
        auto t = Numbered<RenameFileOverwriteTransaction>(index, time);
        t->sourcePath = c.one;
        t->targetPath = c.other;
        t->sourceLockId = c.lock1;
        t->targetLockId = c.lock2;
        return t;
      }
      auto t = Numbered<RenameFileTransaction>(index, time);
      t->sourcePath = c.one;
      t->targetPath = c.other;
      t->sourceLockId = c.lock1;
      return t;
    }
    case 2: {
      auto t = Numbered<SwapFilesTransaction>(index, time);
      t->firstPath = c.one;
      t->secondPath = c.other;
      t->firstLockId = c.lock1;
      t->secondLockId = c.lock2;
      return t;
    }
    case 3: {
      auto t = Numbered<CloneFileTransaction>(index, time);
      t->sourcePath = c.one;
      t->targetPath = c.other;
      return t;
    }
    case 4: {
      auto t = Numbered<DropFileTransaction>(index, time);
      t->path = c.one;
      t->lockId = c.lock1;
      return t;
    }
    case 5: {
      auto t = Numbered<ExtendedOpenCreateTransaction>(index, time);
      t->path = c.one;
      t->flags = c.flags;
      t->lockType = c.type;
      t->lockId = c.lock1;
      t->unlockId = c.unlock;
      t->info = FileInfo(0, 0, 0, 4096, 3, 2, 3, 0);
      return t;
    }
    case 6: {
      auto t = Numbered<LockFileTransaction>(index, time);
      t->path = c.one;
      t->lockType = c.type;
      t->lockId = c.lock1;
      t->unlockId = c.unlock;
      return t;
    }
    case 7: {
      auto t = Numbered<UnlockFileTransaction>(index, time);
      t->path = c.one;
      t->lockId = c.lock1;
      return t;
    }
    default: {
      auto t = Numbered<SetFragmentTransaction>(index, time);
      t->path = c.one;
      t->lockId = c.lock1;
      t->fragmentIndex = c.slot;
      t->fragmentId = c.new_id;
      t->oldFragmentId = c.old_id;
      t->physicalSize = c.physical;
      t->logicalSize = static_cast<uint64_t>(c.size);
      // The journal holds the flag as a byte, 1 for a relative size and 0 for an absolute one.
      t->relative = c.flag ? 1 : 0;
      t->n = 3;
      t->k = c.k;
      t->q = 3;
      t->fragmentSize = 4096;
      return t;
    }
  }
}

// Makes the same random history twice, by direct calls and through journaled transactions, then
// restores it from the journal and compares the three states as text.
class JournalRestoreTest : public ::testing::Test {
 protected:
  static constexpr int kSteps = 600;

  // A random change, its lock ids picked among those `d` holds.
  Change Pick(Database& d) {
    // A plain remainder of the engine's output: the engine's sequence is fixed by the standard,
    // while the library distributions may differ between implementations, so a seed gives the same
    // draws everywhere.
    auto any = [&](size_t n) { return static_cast<size_t>(random_() % n); };
    // On a locked file half of the draws give an id it really holds, a third give zero and a sixth
    // give 0x7777. Without locks the first half falls back to zero as well.
    auto held = [&](const std::string& path) -> uint64_t {
      const FileRef record = d.GetTrie().Find(path);
      const LocksMonitor::LockState state(record);
      const size_t roll = any(6);
      if (roll < 3 && state.Count() > 0) return state.Id(any(state.Count()));
      return roll == 5 ? 0x7777 : 0;
    };
    Change c;
    // Ten values for nine operations, so setting a fragment, which builds up the files, comes
    // twice as often as the others.
    c.kind = static_cast<int>(any(10));
    // Both names come from one pool that mixes directories and files, so equal names, missing
    // files and a directory in place of a file occur, and many steps are meant to fail.
    c.one = kPool[any(kPool.size())];
    c.other = kPool[any(kPool.size())];
    // The ids are read from the database as it is now, so the previous change has to be applied
    // before the next one is picked.
    c.lock1 = held(c.one);
    c.lock2 = held(c.other);
    c.flag = any(2) == 0;
    c.flags = static_cast<uint8_t>(any(8));
    // Value 3, no lock, is drawn for opens alone; the other kinds get 0 to 2.
    c.type = static_cast<uint8_t>(any(c.kind == 5 ? 4 : 3));
    // Clears a third of the ids so that the path where the master derives the id is taken often.
    if (any(3) == 0) c.lock1 = 0;
    c.unlock = any(4) == 0 ? c.lock2 : 0;
    c.slot = static_cast<uint32_t>(any(4));
    // The fragment now in that slot, which lets the draws below name the right old fragment or
    // repeat its id as the new one.
    const uint64_t current = d.GetTrie().Find(c.one).GetFragment(c.slot).fragmentId;
    const size_t roll = any(8);
    // One in eight gives zero, one in eight repeats the current id, and the rest take a fresh
    // number. The counter moves on in that last case alone.
    c.new_id = roll == 0 ? 0 : roll == 1 ? current : next_fragment_++;
    // One in eight names an old fragment unrelated to the current one, to reach the mismatch case.
    c.old_id = any(8) == 0 ? 0x55 : current;
    // A relative size lies between -4096 and 4096, an absolute one between 0 and 20479, so files
    // grow, shrink and span several fragments.
    c.size = c.flag ? static_cast<int64_t>(any(8193)) - 4096 : static_cast<int64_t>(any(5 * 4096));
    c.physical = static_cast<uint32_t>(any(1000));
    // One in ten uses a k that differs from the 2 used elsewhere, so a file's layout is sometimes
    // contradicted.
    c.k = any(10) == 0 ? 3 : 2;
    return c;
  }

  // Every query's answer over the names, lock ids included, and the fragment index.
  static std::string Dump(Database& d) {
    return testing::DescribeQueries(d, kPool, {"/", "g/", ""}) + testing::DescribeFragments(d);
  }

  // The first pass picks the changes and applies them directly, the second sends the recorded list
  // through transactions into a journal, and the third restarts from that journal. Picking happens
  // in the first pass alone, so later passes cannot drift to other changes.
  void Run(unsigned seed) {
    random_.seed(seed);
    std::vector<Change> changes;
    std::string direct;
    uint64_t journaled = 0;
    {
      // Lives in this block alone and is gone before the journal's modules are made; a text dump
      // and a count are what remain of it.
      Database reference;
      reference.GetLocksMonitor().SetClock(&FixedNow);
      uint64_t index = 1;
      for (int step = 0; step < kSteps; ++step) {
        changes.push_back(Pick(reference));
        bool changed = false;
        try {
          // The index is tentative: a step that throws or changes nothing leaves it for the next
          // step. Time is tied to it, so both passes stamp the same times if they number alike.
          changed = ApplyDirectly(reference, changes.back(), index, 1000 + index);
        } catch (const Error&) {
        }
        if (changed) ++index;
      }
      direct = Dump(reference);
      // The count starts at 1, so the last index used, and the number of changes, is one less.
      journaled = index - 1;
    }

    testing::TempDir dir;
    testing::JournalModules modules(dir.Path());
    LinuxFile(modules.Path("journal"), O_RDWR | O_CREAT | O_TRUNC);
    // The explicit return type turns the transaction pointer into the base type that the journal
    // format works with.
    auto factory =
        [](uint64_t type_id) -> std::shared_ptr<TransactionsJournalFormat::JournalObject> {
      return MakeTransaction(type_id);
    };
    // The factory is set before Start, which needs it to turn type ids from the journal into
    // objects.
    modules.Remake().SetTransactionFactory(factory);
    modules.Journal().Start();
    modules.Db().GetLocksMonitor().SetClock(&FixedNow);
    // The writer's part: each pushed record appended and flushed.
    const auto serializer =
        TransactionsJournalFormat::Version4(SnapshotDigest{}, 1).MakeSerializer(factory);
    LinuxFile journal(modules.Path("journal"), O_RDWR);
    uint64_t pushes = 0;
    // Stands in for the journal writer. It refers to local variables, while the hook is static, so
    // it has to be cleared before this method returns.
    Transaction::SetJournalPush([&](const std::shared_ptr<Transaction>& transaction) {
      std::string record(serializer->GetSize(*transaction), '\0');
      MutableBuffer target(record.data(), record.size());
      serializer->Serialize(*transaction, target);
      // Writing at the current size appends the record, which keeps records in index order.
      journal.Write(journal.GetSize(), ConstBuffer(record.data(), record.size()));
      ++pushes;
      // Completes the transaction at once, so its handler has run by the time Process is done and
      // the steps need no waiting.
      transaction->Complete(Success());
    });
    // Must start where the direct pass did, at 1, since times and derived lock ids follow from the
    // index.
    uint64_t index = modules.Journal().GetNextIndex();
    int completions = 0;
    for (const Change& change : changes) {
      const auto transaction = AsTransaction(change, index, 1000 + index);
      // Solo counts as a main server, matching the direct calls, which pass the master flag and
      // treat a given id as the client's.
      transaction->SetState(RedundancyTraits::Solo);
      transaction->AddHandler([&](const Error&) { ++completions; });
      // A growing push count is the sign that the change was journaled. Refused changes and those
      // without effect push nothing and leave the index for the next step, just as in the direct
      // pass.
      const uint64_t before = pushes;
      try {
        transaction->Process();
      } catch (const Error&) {
      }
      if (pushes != before) ++index;
    }
    journal.Flush();
    // The hook holds references to the serializer, the file and the counter of this run, which are
    // about to go away.
    Transaction::SetJournalPush(nullptr);
    // Handlers run for failed and ineffective steps too, so the number equals the steps, not the
    // pushes.
    EXPECT_EQ(completions, kSteps);
    EXPECT_EQ(pushes, journaled);
    // Requires more than 60 journaled changes, so a run in which nearly everything was refused
    // cannot pass as a match.
    EXPECT_GT(pushes, uint64_t{kSteps / 10});
    // Compared before the restart as well, which tells a wrong Apply from a wrong replay.
    EXPECT_EQ(Dump(modules.Db()), direct);

    // A restart replays the records as a server that is not main.
    modules.Remake().SetTransactionFactory(factory);
    modules.Journal().Start();
    // Shows that replay reached the last record; an index short of this would mean records were
    // dropped.
    EXPECT_EQ(modules.Journal().GetNextIndex(), journaled + 1);
    // Derived lock ids must match too, which works because the records carry the settled ids and
    // replay takes them as they are.
    EXPECT_EQ(Dump(modules.Db()), direct);
  }

  std::mt19937_64 random_;
  // Not reset between runs, which does no harm: both forms of a run take the ids from the same
  // recorded changes.
  uint64_t next_fragment_ = 3;
};

TEST_F(JournalRestoreTest, RestartRestoresWhatTheDatabaseReachedDirectly) {
  // Fixed seeds, so a failure can be repeated; the second gives another history with a new journal
  // and databases.
  Run(1);
  Run(2);
}

}  // namespace
}  // namespace Vardent
