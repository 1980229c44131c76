// The stream phase of a stream request.
#include "connection_manager/stream_request_task.h"

namespace Vardent {

std::shared_ptr<RequestStreamTask> RequestStreamTask::Make(
    const std::shared_ptr<StreamRequest>& request) {
  auto task = std::make_shared<RequestStreamTask>(request);
  request->SetStreamTask(task);
  return task;
}

}  // namespace Vardent
