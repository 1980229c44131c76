// The replays a master sends its slaves: each transaction as a request of
// its own class, in the current layout.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "connection_manager/request.h"
#include "connection_manager/request_task.h"
#include "metadata_server/transaction.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent {

// Writes the request part of an applied transaction under X's type id, so
// the slave's acceptor for X serves it: index and time included, the lock
// ids the master assigned, the values the database left. Holds the
// transaction while the replay is in flight; one object per slave and
// sending. Reads no response values.
template <class X>
class RequestToSlave : public BasicRequestT<X::kType> {
 public:
  RequestToSlave(std::shared_ptr<Transaction> owner, X& request)
      : request_(request), owner_(std::move(owner)) {}
  // The transaction goes before the request base.
  ~RequestToSlave() override { owner_.reset(); }

  // X's own layout, not whatever the held object's class reads: older
  // layouts go on in the current one.
  void VisitParameters(RequestTaskBase& task) override { request_.X::VisitParameters(task); }

 private:
  X& request_;
  std::shared_ptr<Transaction> owner_;
};

// Reads the lock id of the reply and drops it: the master's id stands.
class LockToSlave : public RequestToSlave<MdsRequests::LockFile> {
 public:
  using RequestToSlave::RequestToSlave;
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(lock_id_)); }

 private:
  uint64_t lock_id_ = 0;
};

// Reads the lock id and file information of the reply and drops them.
class ExtendedOpenCreateToSlave : public RequestToSlave<MdsRequests::ExtendedOpenCreate> {
 public:
  using RequestToSlave::RequestToSlave;
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(lock_id_, info_)); }

 private:
  uint64_t lock_id_ = 0;
  FileInfo info_;
};

// The replay class of request class X.
template <class X>
struct SlaveRequestOf {
  using Type = RequestToSlave<X>;
};
template <>
struct SlaveRequestOf<MdsRequests::LockFile> {
  using Type = LockToSlave;
};
template <>
struct SlaveRequestOf<MdsRequests::ExtendedOpenCreate> {
  using Type = ExtendedOpenCreateToSlave;
};

}  // namespace Vardent
