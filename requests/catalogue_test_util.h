// Test helpers for the request classes: fresh loopback connections to a raw peer, handlers run in
// place, files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "common/file_lx.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_task.h"
#include "connection_manager/task_test_util.h"

namespace Vardent::testing {

// One connection: this process's stream, behind a read-ahead buffer as the
// transport reads, and a plain blocking descriptor at the other end.
struct RawPeer {
  explicit RawPeer(std::pair<std::shared_ptr<Network::TcpSocket>, int> pair)
      : stream(std::make_shared<BufferedStream>(std::move(pair.first))), raw(pair.second) {}
  RawPeer(const RawPeer&) = delete;
  ~RawPeer() { close(raw); }

  std::shared_ptr<AsyncStream> stream;
  int raw;
};

// Runs the handler taken out of `request` as the dispatchers do and returns
// what it completed with; the handlers of these tests complete before they
// return.
inline Error Handle(BasicRequest& request) {
  Error result(0x980777, 1, Trace::Text("requests/test"), Trace::Text("Handle"),
               Trace::Text("The handler did not complete."));
  RunHandler(request.TakeHandler(), [&result](const Error& error) { result = error; });
  return result;
}

// A file at `path` holding `content`, open for reading and writing.
inline std::shared_ptr<File> MakeFile(const std::string& path, const std::string& content) {
  auto file = std::make_shared<LinuxFile>(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!content.empty()) file->Write(0, ConstBuffer(content.data(), content.size()));
  return file;
}

}  // namespace Vardent::testing
