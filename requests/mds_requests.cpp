// Field lists and handler bindings of the queries and service requests.
#include "requests/mds_requests.h"

#include <tuple>
#include <utility>

#include "common/exception.h"
#include "connection_manager/request_task.h"

namespace Vardent::MdsRequests {

namespace {
// Connects each query object to its callback and names the fields that cross the wire in each
// direction. A server-side constructor installs a handler that runs the callback on the object's
// members, so the request fields must be read before the handler runs and the response visited
// after it. VisitParameters and VisitResponse hand the task tuples of references, whose order is
// the wire order. A query with no fields one way leaves that visit alone. The snapshot downloads
// also pass a file region, and client-side constructors install handlers that run once the
// response is in.
constexpr char kSourceFile[] = "requests/mds_requests";
}  // namespace

FetchServerList::FetchServerList(const ServerCallback& callback) : callback_(callback) {
  // The lambda holds a plain `this`, so the handler is valid only while this object lives at the
  // same address. The fields are looked up when it runs, not when it is installed.
  SetHandler(std::function<void()>([this] { callback_(delay, servers); }));
}
void FetchServerList::VisitResponse(RequestTaskBase& task) {
  // Server and client share this one field list, so reordering it changes both ends at once and
  // breaks peers built with the former order.
  task.Process(std::tie(delay, servers));
}

UpdateChunkTable::UpdateChunkTable(const ServerCallback& callback) : callback_(callback) {
  // The table is passed by const reference to the object's own multimap, so a callback that needs
  // it after the request is gone must copy it.
  SetHandler(std::function<void()>([this] { callback_(chunks); }));
}
void UpdateChunkTable::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(chunks)); }

RestoreFragment::RestoreFragment(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(fragmentId); }));
}
void RestoreFragment::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(fragmentId)); }

AllocateChunkIDs::AllocateChunkIDs(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(firstChunkId, count); }));
}
void AllocateChunkIDs::VisitResponse(RequestTaskBase& task) {
  task.Process(std::tie(firstChunkId, count));
}

GetFileInfo::GetFileInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(path, info); }));
}
void GetFileInfo::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(path)); }
// The path is not echoed. A client pairs the reply with its path because both are members of the
// same request object.
void GetFileInfo::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(info)); }

GetFileXInfo::GetFileXInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(path, info, lockText); }));
}
void GetFileXInfo::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(path)); }
void GetFileXInfo::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(info, lockText)); }

GetFileInfoEx::GetFileInfoEx(const ServerCallback& callback) : callback_(callback) {
  // Two request fields come first, then the two to fill. VisitParameters and VisitResponse split
  // this same sequence after prefixLength.
  SetHandler(std::function<void()>([this] { callback_(path, prefixLength, info, prefixTotal); }));
}
void GetFileInfoEx::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(path, prefixLength));
}
void GetFileInfoEx::VisitResponse(RequestTaskBase& task) {
  task.Process(std::tie(info, prefixTotal));
}

// Only this constructor turns the flag on; a default-constructed object keeps it false and so
// reads a reply into `files`. On the server `files` stays unused, since the callback receives
// `listing` instead.
GetFileList::GetFileList(const ServerCallback& callback)
    : answers_from_listing_(true), callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(prefix, listing); }));
}
void GetFileList::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(prefix)); }
void GetFileList::VisitResponse(RequestTaskBase& task) {
  // Both branches must agree on one encoding: what `listing` writes here is what the client parses
  // as a map of string to uint64. The listing only ever goes out, hence Write and not Process.
  if (answers_from_listing_) {
    task.Write(std::tie(listing));
  } else {
    task.Process(std::tie(files));
  }
}

// Unlike GetFileList, one map serves both sides: the callback inserts into `files`, and the same
// member is written out or read in, without a flag to choose between them.
GetFilesInfoList::GetFilesInfoList(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(prefix, files); }));
}
void GetFilesInfoList::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(prefix)); }
void GetFilesInfoList::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(files)); }

GetFragmentInfo::GetFragmentInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(
      std::function<void()>([this] { callback_(path, fragmentIndex, fragmentId, holders); }));
}
void GetFragmentInfo::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(path, fragmentIndex));
}
void GetFragmentInfo::VisitResponse(RequestTaskBase& task) {
  // Only the two answers travel. The path and fragmentIndex they belong to remain in the
  // requesting object.
  task.Process(std::tie(fragmentId, holders));
}

GetDirStatistics::GetDirStatistics(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(prefix, statistics); }));
}
void GetDirStatistics::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(prefix)); }
void GetDirStatistics::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(statistics)); }

GetAllocationInfo::GetAllocationInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(
      std::function<void()>([this] { callback_(path, offset, fragmentSize, k, fragmentSizes); }));
}
void GetAllocationInfo::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(path, offset));
}
void GetAllocationInfo::VisitResponse(RequestTaskBase& task) {
  // This order matches the tail of the callback's argument list; a new response field needs a
  // place in the tuple, the callback type and the handler call.
  task.Process(std::tie(fragmentSize, k, fragmentSizes));
}

GetLockInfo::GetLockInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(path, lockId, lockType); }));
}
void GetLockInfo::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(path, lockId)); }
void GetLockInfo::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(lockType)); }

GetMaster::GetMaster(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(master); }));
}
void GetMaster::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(master)); }

GetState::GetState(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(state); }));
}
void GetState::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(state)); }

FlushDatabase::FlushDatabase(const ServerCallback& callback) {
  // With no fields to pass, the callback itself becomes the handler. It is copied, so nothing here
  // depends on `this` or on the caller's object staying alive.
  SetHandler(std::function<void()>(callback));
}

InquireTransactions::InquireTransactions(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>(
      [this] { callback_(fromIndex, toIndex, requester, digest, firstIndex); }));
}
// The client's callback moves into the handler, not into callback_, which stays empty. It reads
// digest and firstIndex from this object, so it gives meaningful values only after VisitResponse
// has read them. As `to` is exclusive, from 100 and to 200 ask for 100 through 199.
InquireTransactions::InquireTransactions(uint64_t from, uint64_t to, std::string requester,
                                         ResponseCallback callback)
    : fromIndex(from), toIndex(to), requester(std::move(requester)) {
  SetHandler(std::function<void()>(
      [this, callback = std::move(callback)] { callback(digest, firstIndex); }));
}
void InquireTransactions::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(fromIndex, toIndex, requester));
}
void InquireTransactions::VisitResponse(RequestTaskBase& task) {
  task.Process(std::tie(digest, firstIndex));
}

DownloadSnapshot::DownloadSnapshot(const ServerCallback& callback) : callback_(callback) {
  // The callback sets `file`; if it returns with the pointer still null, VisitResponse throws.
  SetHandler(std::function<void()>([this] { callback_(file, digest); }));
}
// Inside the body, `file` and `digest` would name the parameters, and `file` has already been
// moved from; use `this->file` to reach the member.
DownloadSnapshot::DownloadSnapshot(std::shared_ptr<File> file, const SnapshotDigest& digest,
                                   std::function<void()> completion)
    : digest(digest), file(std::move(file)) {
  SetHandler(std::move(completion));
}
void DownloadSnapshot::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(digest)); }
// Runs on both sides with `file` in opposite roles: on the server the source of the bytes, on the
// client the destination given to the constructor.
void DownloadSnapshot::VisitResponse(RequestTaskBase& task) {
  // A handler that succeeded without a file answers with a failure, not a
  // crash.
  if (!file) VARDENT_THROW(0x980001, kSourceFile, 1, "VisitResponse", "No snapshot file to send.");
  // The region is taken by value when queued: file and start 0.
  const FileRegion region(file, 0);
  task.Process(std::tie(region));
}

DownloadSnapshotFrom::DownloadSnapshotFrom(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(file, digest, offset); }));
}
DownloadSnapshotFrom::DownloadSnapshotFrom(std::shared_ptr<File> file, const SnapshotDigest& digest,
                                           uint64_t offset, std::function<void()> completion)
    : digest(digest), offset(offset), file(std::move(file)) {
  // The completion gets no arguments, so it must capture for itself whatever it needs, such as the
  // file.
  SetHandler(std::move(completion));
}
void DownloadSnapshotFrom::VisitParameters(RequestTaskBase& task) {
  // The offset has to travel with the digest because VisitResponse on the server builds its region
  // from it.
  task.Process(std::tie(digest, offset));
}
// Both sides apply the same offset to their own file. For a 1000-byte snapshot and offset 600, the
// server sends the length 400 and bytes 600 to 999, and the client stores them from position 600
// on.
void DownloadSnapshotFrom::VisitResponse(RequestTaskBase& task) {
  // Checked before the region is built, so that a missing file is reported by its own message.
  if (!file) {
    VARDENT_THROW(0x980001, kSourceFile, 2, "VisitResponse", "No snapshot file to send.");
  }
  // An offset beyond the file's end throws here: answered as a failure.
  const FileRegion region(file, offset);
  task.Process(std::tie(region));
}

DropSnapshot::DropSnapshot(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(digest); }));
}
void DropSnapshot::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(digest)); }

namespace Deprecated {

// Unqualified names here mean the Deprecated classes. They do not derive from the current ones, so
// a change to either layout leaves the other as it was.
GetFileInfo::GetFileInfo(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(path, info); }));
}
void GetFileInfo::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(path)); }
void GetFileInfo::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(info)); }

GetFileInfoEx::GetFileInfoEx(const ServerCallback& callback) : callback_(callback) {
  // The callback takes fragmentSize before n and k, while the wire has it after them. As n and k
  // are both uint8_t references, swapping them would still compile.
  SetHandler(std::function<void()>(
      [this] { callback_(path, prefixLength, logicalSize, fragmentSize, n, k, prefixTotal); }));
}
void GetFileInfoEx::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(path, prefixLength));
}
void GetFileInfoEx::VisitResponse(RequestTaskBase& task) {
  // Keep this order apart from the callback's: with fragmentSize moved ahead, an older peer would
  // take its first bytes for n and k.
  task.Process(std::tie(logicalSize, n, k, fragmentSize, prefixTotal));
}

GetFilesInfoList::GetFilesInfoList(const ServerCallback& callback) : callback_(callback) {
  SetHandler(std::function<void()>([this] { callback_(prefix, files); }));
}
void GetFilesInfoList::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(prefix)); }
void GetFilesInfoList::VisitResponse(RequestTaskBase& task) { task.Process(std::tie(files)); }

}  // namespace Deprecated

}  // namespace Vardent::MdsRequests
