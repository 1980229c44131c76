// The namespace changes as transactions: each is a request of its class, a
// journal record and the source of its replays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "common/buffer_serialization.h"
#include "metadata_server/request_to_slave.h"
#include "metadata_server/transaction.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {

// Journal bodies after index and time (strings as a uint64 length and the
// bytes, integers little-endian in their own width). The order is the
// journal's own, not the wire order:
//   SetFragment          path, lockId u64, fragmentIndex u32, fragmentId u64,
//                        oldFragmentId u64, physicalSize u32, logicalSize u64,
//                        relative u8, n u8, k u8, q u8, fragmentSize u32
//   MkDir, RmDir         path
//   DropFile, UnlockFile path, lockId u64
//   RenameFile           sourcePath, targetPath, sourceLockId u64
//   RenameFileOverwrite  sourcePath, targetPath, sourceLockId u64, targetLockId u64
//   SwapFiles            firstPath, secondPath, firstLockId u64, secondLockId u64
//   CloneFile            sourcePath, targetPath
//   LockFile             path, lockType u8, lockId u64, unlockId u64
//   ExtendedOpenCreate   path, flags u8, lockType u8, lockId u64, unlockId u64,
//                        n u8, k u8, q u8, fragmentSize u32
//   SetNKQ               n u8, k u8, q u8
// Older records, read only and written back in the current form:
//   LockFile (0xecdd5f377f874fd1)           path, lockType u8, lockId u64
//   ExtendedOpenCreate (0x4193624b829ee075) path, flags u8, lockType u8,
//                                           lockId u64, n u8, k u8
namespace JournalBodies {

inline auto Fields(MdsRequests::SetFragment& r) {
  return std::tie(r.path, r.lockId, r.fragmentIndex, r.fragmentId, r.oldFragmentId, r.physicalSize,
                  r.logicalSize, r.relative, r.n, r.k, r.q, r.fragmentSize);
}
inline auto Fields(MdsRequests::MkDir& r) { return std::tie(r.path); }
inline auto Fields(MdsRequests::RmDir& r) { return std::tie(r.path); }
inline auto Fields(MdsRequests::DropFile& r) { return std::tie(r.path, r.lockId); }
inline auto Fields(MdsRequests::RenameFile& r) {
  return std::tie(r.sourcePath, r.targetPath, r.sourceLockId);
}
inline auto Fields(MdsRequests::RenameFileOverwrite& r) {
  return std::tie(r.sourcePath, r.targetPath, r.sourceLockId, r.targetLockId);
}
inline auto Fields(MdsRequests::SwapFiles& r) {
  return std::tie(r.firstPath, r.secondPath, r.firstLockId, r.secondLockId);
}
inline auto Fields(MdsRequests::CloneFile& r) { return std::tie(r.sourcePath, r.targetPath); }
inline auto Fields(MdsRequests::LockFile& r) {
  return std::tie(r.path, r.lockType, r.lockId, r.unlockId);
}
inline auto Fields(MdsRequests::UnlockFile& r) { return std::tie(r.path, r.lockId); }
inline auto Fields(MdsRequests::ExtendedOpenCreate& r) {
  return std::tie(r.path, r.flags, r.lockType, r.lockId, r.unlockId, r.info.n, r.info.k, r.info.q,
                  r.info.fragmentSize);
}
inline auto Fields(MdsRequests::SetNKQ& r) { return std::tie(r.n, r.k, r.q); }

inline uint64_t SizeOf(const std::string& value) { return 8 + value.size(); }
template <class T>
constexpr uint64_t SizeOf(const T&) {
  return sizeof(T);
}

inline void Prefetch(const std::string& value) { __builtin_prefetch(value.data()); }
template <class T>
void Prefetch(const T&) {}

template <class... Fields>
void Write(MutableBuffer& buffer, const std::tuple<Fields&...>& fields) {
  std::apply([&buffer](const Fields&... values) { ((buffer << values), ...); }, fields);
}
template <class... Fields>
void Read(ConstBuffer& buffer, const std::tuple<Fields&...>& fields) {
  std::apply([&buffer](Fields&... values) { ((buffer >> values), ...); }, fields);
}
template <class... Fields>
uint64_t Size(const std::tuple<Fields&...>& fields) {
  return std::apply([](const Fields&... values) { return (uint64_t{0} + ... + SizeOf(values)); },
                    fields);
}

}  // namespace JournalBodies

// Joins a transaction to its request class X: the request's fields are the
// transaction's, and the index and time that X's layout carries first are
// the transaction's own, so the one visitor reads a client's zeros into it
// and writes the master's values into a replay.
template <class X>
class BaseTransaction : public Transaction, public X {
 public:
  void Serialize(MutableBuffer& buffer,
                 const TransactionSerializationTraits& context) const override {
    Transaction::Serialize(buffer, context);
    JournalBodies::Write(buffer, JournalBodies::Fields(Request()));
  }
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override {
    Transaction::Deserialize(buffer, context);
    JournalBodies::Read(buffer, JournalBodies::Fields(static_cast<X&>(*this)));
  }
  uint64_t GetSize() const override {
    return kBaseSize + JournalBodies::Size(JournalBodies::Fields(Request()));
  }
  void PrefetchFields() const override {
    std::apply([](const auto&... values) { (JournalBodies::Prefetch(values), ...); },
               JournalBodies::Fields(Request()));
  }
  // Also the request type id of X.
  uint64_t GetTypeId() const override { return X::kType; }

  std::shared_ptr<BasicRequest> MakeSlaveRequest() override {
    return std::make_shared<typename SlaveRequestOf<X>::Type>(shared_from_this(),
                                                              static_cast<X&>(*this));
  }

  uint64_t& IndexRef() override { return IndexField(); }
  uint64_t& TimeRef() override { return TimeField(); }

 private:
  // The fields are only read through it.
  X& Request() const { return const_cast<X&>(static_cast<const X&>(*this)); }
};

// Each applies its database operation with isMain = IsMainState() and the
// transaction's time. DropFile, LockFile and ExtendedOpenCreate mark
// themselves unchanged when the database changed nothing.
class SetFragmentTransaction : public BaseTransaction<MdsRequests::SetFragment> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class MkDirTransaction : public BaseTransaction<MdsRequests::MkDir> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class RmDirTransaction : public BaseTransaction<MdsRequests::RmDir> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class DropFileTransaction : public BaseTransaction<MdsRequests::DropFile> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class RenameFileTransaction : public BaseTransaction<MdsRequests::RenameFile> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class RenameFileOverwriteTransaction : public BaseTransaction<MdsRequests::RenameFileOverwrite> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class SwapFilesTransaction : public BaseTransaction<MdsRequests::SwapFiles> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

class CloneFileTransaction : public BaseTransaction<MdsRequests::CloneFile> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

// A zero lock id on a main server becomes the inverted index; the journal
// and the replays carry the id so assigned.
class LockFileTransaction : public BaseTransaction<MdsRequests::LockFile> {
 public:
  LockFileTransaction() { lockType = kNoLock; }
  void Describe() const override;

  static constexpr uint8_t kNoLock = 3;

 protected:
  void DoApply() override;
};

class UnlockFileTransaction : public BaseTransaction<MdsRequests::UnlockFile> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

// The lock id rule of LockFile, only when a lock is taken (type not 3).
// The database's file information goes back to the client and into the
// journal and replays as it left it.
class ExtendedOpenCreateTransaction : public BaseTransaction<MdsRequests::ExtendedOpenCreate> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

// The file system's N, K and Q for the files of one K.
class SetNKQTransaction : public BaseTransaction<MdsRequests::SetNKQ> {
 public:
  void Describe() const override;

 protected:
  void DoApply() override;
};

namespace Deprecated {

// Reads the older lock layout (request and record), without an unlock id;
// applies and is written back as the current class.
class LockFileTransaction : public Vardent::LockFileTransaction {
 public:
  static constexpr uint64_t kOldTypeId = MdsRequests::Deprecated::kLockFileType;

  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override;
  void VisitParameters(RequestTaskBase& task) override;

 protected:
  void DoApply() override;
};

// Reads the older open/create layout without unlock id, Q and fragment
// size: applies with Q = N, unlock id 0 and fragment size 0 and is written
// back as the current class; answers in the older response layout.
class ExtendedOpenCreateTransaction : public Vardent::ExtendedOpenCreateTransaction {
 public:
  static constexpr uint64_t kOldTypeId = MdsRequests::Deprecated::kExtendedOpenCreateType;

  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override;
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

 protected:
  void DoApply() override;

 private:
  // The fields the older layout lacks.
  void FillMissing();

  FileInfo older_;  // the response's file information while it is sent
};

}  // namespace Deprecated

}  // namespace Vardent
