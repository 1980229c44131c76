// The namespace changes a client asks of the metadata server, one request class per change.
//
// Each request's fields follow the short-request header in the order listed at
// its class, in the field encoding of the request core; every request but
// SetNKQ begins with the uint64 index and the uint64 time. The master runs
// each of them as a transaction whose object is also the request, and replays
// it to the slaves in the same layout.
#pragma once

#include <cstdint>
#include <string>

#include "requests/file_info.h"
#include "requests/transaction_request.h"

namespace Vardent::MdsRequests {

// The base of each namespace-change request class. As a request object, not
// a transaction, its index and time are 0 each time they are asked for: it
// always writes index 0 and time 0 and drops what is read into them. One
// pair per object, so requests built on several threads share nothing. A
// transaction class derived from the request class overrides both.
template <uint64_t N>
class PlainTransactionRequest : public TransactionRequest<N> {
 public:
  uint64_t& IndexRef() override { return Zeroed(0); }
  uint64_t& TimeRef() override { return Zeroed(1); }

 private:
  uint64_t& Zeroed(int which) {
    values_[which] = 0;
    return values_[which];
  }

  uint64_t values_[2] = {0, 0};
};

// Writes a fragment of a file: index, time, path, lockId, fragmentIndex
// (uint32), fragmentId, oldFragmentId, physicalSize (uint32), logicalSize,
// relative (uint8), n, k, q (uint8 each), fragmentSize (uint32).
class SetFragment : public PlainTransactionRequest<0xb6eb714e6c127de8> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string path;
  uint64_t lockId = 0;
  uint32_t fragmentIndex = 0;
  uint64_t fragmentId = 0;
  uint64_t oldFragmentId = 0;  // the id the client expects there now, 0 for none
  uint32_t physicalSize = 0;
  uint64_t logicalSize = 0;  // a two's complement difference when relative is not 0
  uint8_t relative = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
  uint32_t fragmentSize = 0;
};

// index, time, path.
class MkDir : public PlainTransactionRequest<0xf0eae5eb89924f59> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string path;
};

// index, time, path.
class RmDir : public PlainTransactionRequest<0xaf74fbd29d5ac567> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string path;
};

// index, time, path, lockId.
class DropFile : public PlainTransactionRequest<0x240f885d2fe24a29> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string path;
  uint64_t lockId = 0;
};

// index, time, sourcePath, targetPath, sourceLockId.
class RenameFile : public PlainTransactionRequest<0x888de6b417f6252d> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string sourcePath;
  std::string targetPath;
  uint64_t sourceLockId = 0;
};

// index, time, sourcePath, targetPath, sourceLockId, targetLockId.
class RenameFileOverwrite : public PlainTransactionRequest<0x52b5ef1356916d24> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string sourcePath;
  std::string targetPath;
  uint64_t sourceLockId = 0;
  uint64_t targetLockId = 0;
};

// index, time, firstPath, secondPath, firstLockId, secondLockId.
class SwapFiles : public PlainTransactionRequest<0xdb6f286355c2484b> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string firstPath;
  std::string secondPath;
  uint64_t firstLockId = 0;
  uint64_t secondLockId = 0;
};

// index, time, sourcePath, targetPath.
class CloneFile : public PlainTransactionRequest<0xa6cb3e4ae41e4c1c> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string sourcePath;
  std::string targetPath;
};

// index, time, path, lockId, lockType (uint8), unlockId. Response: lockId,
// the lock in force (the request's 0 lets the master choose it).
class LockFile : public PlainTransactionRequest<0x3f6142ca45a93666> {
 public:
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint64_t lockId = 0;
  uint8_t lockType = 0;   // a LockLevel: 0 "ro", 1 "rw_normal", 2 "rw_excl"
  uint64_t unlockId = 0;  // a lock given up by the same operation, 0 for none
};

// index, time, path, lockId.
class UnlockFile : public PlainTransactionRequest<0xa798cda317bc5c94> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  std::string path;
  uint64_t lockId = 0;
};

// index, time, path, flags (uint8), lockType (uint8), lockId, unlockId, then
// info's n, k, q (uint8 each) and fragmentSize (uint32). Response: lockId and
// the whole info as the database left it.
class ExtendedOpenCreate : public PlainTransactionRequest<0x99333204db5df62a> {
 public:
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  std::string path;
  uint8_t flags = 0;     // bit 0 create, 1 truncate, 2 exclusive, 3 judge as not main
  uint8_t lockType = 0;  // a LockLevel; 3 opens without a lock
  uint64_t lockId = 0;
  uint64_t unlockId = 0;
  FileInfo info;  // n, k, q and fragmentSize in; all of it out
};

// index, n, k, q (uint8 each): 11 bytes, no time.
class SetNKQ : public PlainTransactionRequest<0x7cff6b0c5e354293> {
 public:
  void VisitParameters(RequestTaskBase& task) override;

  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
};

// The older layouts, still accepted under ids of their own. A class that reads
// them derives from the current class and visits with these; its GetType()
// stays the current one, so once read it is a current request.
namespace Deprecated {

constexpr uint64_t kLockFileType = 0xecdd5f377f874fd1;
constexpr uint64_t kExtendedOpenCreateType = 0x4193624b829ee075;

// index, time, path, lockId, lockType; no unlock id. The response is that of
// LockFile.
void VisitLockFileParameters(LockFile& request, RequestTaskBase& task);

// index, time, path, flags, lockId, lockType, info's n and k; no unlock id,
// no Q and no fragment size.
void VisitExtendedOpenCreateParameters(ExtendedOpenCreate& request, RequestTaskBase& task);
// lockId, then the older file information. Written from request.info (copied
// into `older`, which must outlive the transfer); read into `older`.
void VisitExtendedOpenCreateResponse(ExtendedOpenCreate& request,
                                     Vardent::Deprecated::FileInfo& older, RequestTaskBase& task);

}  // namespace Deprecated

}  // namespace Vardent::MdsRequests
