// Field list and handler binding of the state record request.
#include "requests/redundancy_requests.h"

#include <tuple>

#include "connection_manager/request_task.h"

namespace Vardent::RedundancyTraits {

SendInfo::SendInfo(const ServerCallback& callback) {
  SetHandler(std::function<void()>([this, callback] { callback(info); }));
}

void SendInfo::VisitParameters(RequestTaskBase& task) {
  task.Process(
      std::tie(info.state, info.master, info.election_index, info.time, info.roundtrip, info.host));
}

}  // namespace Vardent::RedundancyTraits
