// Field lists of the namespace-change requests, current and older layouts.
#include "requests/mds_transaction_requests.h"

#include <tuple>

#include "connection_manager/request_task.h"

namespace Vardent::MdsRequests {

// Spells out the wire layout of each namespace change as one tuple of references, used for reading
// and writing alike. IndexRef and TimeRef are virtual: a plain request supplies zeroed slots, and
// a transaction derived from it supplies its own values through the same visit. The Deprecated
// functions map older layouts onto the current request objects.
void SetFragment::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path, lockId, fragmentIndex, fragmentId,
                        oldFragmentId, physicalSize, logicalSize, relative, n, k, q, fragmentSize));
}

void MkDir::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path));
}

void RmDir::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path));
}

void DropFile::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path, lockId));
}

void RenameFile::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), sourcePath, targetPath, sourceLockId));
}

void RenameFileOverwrite::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), sourcePath, targetPath, sourceLockId, targetLockId));
}

void SwapFiles::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), firstPath, secondPath, firstLockId, secondLockId));
}

void CloneFile::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), sourcePath, targetPath));
}

void LockFile::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path, lockId, lockType, unlockId));
}

// Reuses the request's member, so reading the reply replaces the lockId that was sent.
void LockFile::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(lockId)); }

void UnlockFile::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(IndexRef(), TimeRef(), path, lockId));
}

void ExtendedOpenCreate::VisitParameters(RequestTaskBase& task) {
  // Only four members of info go out; its other members are left untouched when a request is read.
  task.Process(std::tie(IndexRef(), TimeRef(), path, flags, lockType, lockId, unlockId, info.n,
                        info.k, info.q, info.fragmentSize));
}

void ExtendedOpenCreate::VisitResponse(RequestTaskBase& task) {
  task.Process(std::tie(lockId, info));
}

// The one list here without TimeRef: 8 bytes of index and three single bytes make 11.
void SetNKQ::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(IndexRef(), n, k, q)); }

namespace Deprecated {

void VisitLockFileParameters(LockFile& request, RequestTaskBase& task) {
  // unlockId is not visited, so a freshly built request keeps its 0, meaning no lock to give up.
  task.Process(std::tie(request.IndexRef(), request.TimeRef(), request.path, request.lockId,
                        request.lockType));
}

void VisitExtendedOpenCreateParameters(ExtendedOpenCreate& request, RequestTaskBase& task) {
  // lockId precedes lockType here, the reverse of the current layout. The unvisited unlockId,
  // info.q and info.fragmentSize keep their earlier values.
  task.Process(std::tie(request.IndexRef(), request.TimeRef(), request.path, request.flags,
                        request.lockId, request.lockType, request.info.n, request.info.k));
}

void VisitExtendedOpenCreateResponse(ExtendedOpenCreate& request,
                                     Vardent::Deprecated::FileInfo& older, RequestTaskBase& task) {
  // The conversion must come before Process, which writes from `older`. On input it is skipped,
  // and request.info does not receive what was read.
  if (task.IsOutput()) older = Vardent::Deprecated::FileInfo(request.info);
  task.Process(std::tie(request.lockId, older));
}

}  // namespace Deprecated

}  // namespace Vardent::MdsRequests
