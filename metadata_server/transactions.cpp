// The database operation and the log line of each transaction class.
#include "metadata_server/transactions.h"

#include "logging_lib/level.h"
#include "metadata_server/database/database.h"

namespace Vardent {

namespace {

// Each transaction class turns its request fields into one call on the process-wide Database, and
// Describe logs the same fields at debug level. DoApply looks the database up on every call and
// throws when there is none. Operations that depend on the server's role also receive
// IsMainState(), so one class serves both the main server and a replay. Where the database reports
// that nothing changed, the transaction marks itself unchanged. The Deprecated classes read older
// layouts, fill in the fields those lack and then run the current class's DoApply.
constexpr char kSourceFile[] = "metadata_server/transactions";

// Returns a reference so that callers need no null check: without an instance the throw leaves
// DoApply before any operation starts. Process hands such an exception back as an error, while
// Apply lets it through.
Database& GetDatabase() {
  Database* const database = Database::Instance();
  if (database == nullptr) {
    VARDENT_THROW(0x980097, kSourceFile, 17, "DoApply", "Database is not running.");
  }
  return *database;
}

// Bytes print as numbers, not characters.
unsigned Number(uint8_t value) { return value; }

}  // namespace

void SetFragmentTransaction::DoApply() {
  // Two indexes are in play: .index is the fragment's position in the file, not the journal index
  // from GetIndex(). The unsigned logicalSize is reinterpreted as signed, so a stored
  // 0xFFFFFFFFFFFFF000 reaches the database as -4096.
  GetDatabase().SetFragment({.time = GetTime(),
                             .path = path,
                             .lockId = lockId,
                             .isMaster = IsMainState(),
                             .index = fragmentIndex,
                             .newId = fragmentId,
                             .oldId = oldFragmentId,
                             .physicalSize = physicalSize,
                             .size = static_cast<int64_t>(logicalSize),
                             .relative = relative != 0,
                             .n = n,
                             .k = k,
                             .q = q,
                             .fragmentSize = fragmentSize});
}

void SetFragmentTransaction::Describe() const {
  // The logical size is logged in its unsigned form, so a value applied as -4096 appears as
  // 18446744073709547520.
  VARDENT_LOG(*this, LoggingLib::Debug,
              "SET FRAGMENT #%x1%: file: '%2%', lock: 0x%x3%, index: %4%, id: 0x%x5%, old id: "
              "0x%x6%, physical size: %7%, logical file size: %8% (relative: %9%).",
              GetIndex(), path, lockId, fragmentIndex, fragmentId, oldFragmentId, physicalSize,
              logicalSize, Number(relative));
}

void MkDirTransaction::DoApply() { GetDatabase().MakeDir(GetTime(), path); }

void MkDirTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "MAKE DIR #%x1%: file: '%2%'.", GetIndex(), path);
}

void RmDirTransaction::DoApply() { GetDatabase().RemoveDir(GetTime(), path, IsMainState()); }

void RmDirTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "REMOVE DIR #%x1%: file: '%2%'.", GetIndex(), path);
}

void DropFileTransaction::DoApply() {
  // A false result means the database changed nothing; it is recorded as a state of the
  // transaction, not raised as an error.
  if (!GetDatabase().DropFile(GetTime(), path, lockId, IsMainState())) SetUnchanged();
}

void DropFileTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "DROP FILE #%x1%: file: '%2%', lock: 0x%x3%.", GetIndex(),
              path, lockId);
}

void RenameFileTransaction::DoApply() {
  // Shares the database call with RenameFileOverwriteTransaction: 0 takes the place of the
  // target's lock id, which this request has no field for, and the final false is what tells the
  // two apart.
  GetDatabase().RenameFile(GetTime(), sourcePath, targetPath, sourceLockId, 0, IsMainState(),
                           false);
}

void RenameFileTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "RENAME FILE #%x1%: from: '%2%' to: '%3%', lock: 0x%x4%.",
              GetIndex(), sourcePath, targetPath, sourceLockId);
}

void RenameFileOverwriteTransaction::DoApply() {
  GetDatabase().RenameFile(GetTime(), sourcePath, targetPath, sourceLockId, targetLockId,
                           IsMainState(), true);
}

void RenameFileOverwriteTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug,
              "RENAME FILE OVERWRITE #%x1%: from: '%2%' to: '%3%', locks: 0x%x4%, 0x%x5%.",
              GetIndex(), sourcePath, targetPath, sourceLockId, targetLockId);
}

void SwapFilesTransaction::DoApply() {
  GetDatabase().SwapFiles(GetTime(), firstPath, secondPath, firstLockId, secondLockId,
                          IsMainState());
}

void SwapFilesTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "SWAP FILES #%x1%: '%2%' and '%3%', locks: 0x%x4%, 0x%x5%.",
              GetIndex(), firstPath, secondPath, firstLockId, secondLockId);
}

void CloneFileTransaction::DoApply() { GetDatabase().CloneFile(GetTime(), sourcePath, targetPath); }

void CloneFileTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "CLONE FILE #%x1%: from: '%2%' to: '%3%'.", GetIndex(),
              sourcePath, targetPath);
}

void LockFileTransaction::DoApply() {
  // Must run before the database call, since it may fill in lockId, which is then passed on. The
  // result keeps the distinction between an id the client sent and one assigned here, which lockId
  // alone no longer shows afterwards.
  const bool client_given = AssignLockId(lockId);
  // The database may name a shared holder to evict in unlockId; the record
  // and the replays then carry that choice.
  if (!GetDatabase().LockFile(path, lockType, lockId, unlockId, IsMainState(), client_given)) {
    SetUnchanged();
  }
}

void LockFileTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug,
              "LOCK FILE #%x1% '%2%', type: %3%, lock: 0x%x4%, unlock: 0x%x5%.", GetIndex(), path,
              Number(lockType), lockId, unlockId);
}

// Neither time nor server state is passed, so a main server and a replay make the identical call.
void UnlockFileTransaction::DoApply() { GetDatabase().UnlockFile(path, lockId); }

void UnlockFileTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "UNLOCK FILE #%x1% '%2%', lock: 0x%x3%.", GetIndex(), path,
              lockId);
}

void ExtendedOpenCreateTransaction::DoApply() {
  // With kNoLock (3) the id is left as it came and counts as not client given; assigning one would
  // put a lock id into the record of an open that takes no lock.
  const bool client_given = lockType != LockFileTransaction::kNoLock ? AssignLockId(lockId) : false;
  if (!GetDatabase().ExtendedOpenCreate(path, info, GetTime(), flags, lockType, lockId, unlockId,
                                        IsMainState(), client_given)) {
    SetUnchanged();
  }
}

void ExtendedOpenCreateTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug,
              "EXTENDED OPEN/CREATE FILE #%x1% '%2%', flags: 0x%x3%, type: %4%, lock: 0x%x5%, "
              "unlock: 0x%x6%, n: %7%, k: %8%, q: %9%, fragment size: %10%.",
              GetIndex(), path, Number(flags), Number(lockType), lockId, unlockId, Number(info.n),
              Number(info.k), Number(info.q), info.fragmentSize);
}

void SetNKQTransaction::DoApply() { GetDatabase().SetNKQ(n, k, q); }

void SetNKQTransaction::Describe() const {
  VARDENT_LOG(*this, LoggingLib::Debug, "SET N/K/Q #%x1%: %2%/%3%/%4%.", GetIndex(), Number(n),
              Number(k), Number(q));
}

namespace Deprecated {

void LockFileTransaction::Deserialize(ConstBuffer& buffer,
                                      const TransactionSerializationTraits& context) {
  // Calls the root class and not the direct parent, whose Deserialize would also read an unlockId.
  // For the path "/a" the older fields take 8 + 2 + 1 + 8 = 19 bytes, and the parent would expect
  // 27.
  Transaction::Deserialize(buffer, context);
  buffer >> path >> lockType >> lockId;
  // Set explicitly because one object may be filled from several records, and a value from an
  // earlier one must not remain.
  unlockId = 0;
}

void LockFileTransaction::VisitParameters(RequestTaskBase& task) {
  MdsRequests::Deprecated::VisitLockFileParameters(*this, task);
}

void LockFileTransaction::DoApply() {
  // Repeated here because a transaction filled through VisitParameters has not passed through
  // Deserialize. It has to precede the parent's DoApply, which may store the database's choice in
  // this field.
  unlockId = 0;
  // The qualification is needed: inside this namespace the plain class name means this class, and
  // the call would recurse without end.
  Vardent::LockFileTransaction::DoApply();
}

void ExtendedOpenCreateTransaction::Deserialize(ConstBuffer& buffer,
                                                const TransactionSerializationTraits& context) {
  Transaction::Deserialize(buffer, context);
  buffer >> path >> flags >> lockType >> lockId >> info.n >> info.k;
  // Comes after the reads because Q is copied from the N just read.
  FillMissing();
}

void ExtendedOpenCreateTransaction::VisitParameters(RequestTaskBase& task) {
  MdsRequests::Deprecated::VisitExtendedOpenCreateParameters(*this, task);
}

void ExtendedOpenCreateTransaction::VisitResponse(RequestTaskBase& task) {
  // older_ is a member, not a local, so the file information handed to the visitor lives as long
  // as the transaction does.
  MdsRequests::Deprecated::VisitExtendedOpenCreateResponse(*this, older_, task);
}

void ExtendedOpenCreateTransaction::DoApply() {
  // Covers requests that did not come through Deserialize. For a journal record it is a harmless
  // second run, since N has not changed in between; after the database call it would overwrite the
  // results left in info and unlockId.
  FillMissing();
  Vardent::ExtendedOpenCreateTransaction::DoApply();
}

void ExtendedOpenCreateTransaction::FillMissing() {
  // N must already be set: a record with N = 3 and K = 2 is applied with Q = 3.
  info.q = info.n;
  info.fragmentSize = 0;
  unlockId = 0;
}

}  // namespace Deprecated

}  // namespace Vardent
