// The per-connection base of the client dispatchers, the response-header
// readers and the process-wide invoke id counter.
#pragma once

#include <cstdint>
#include <memory>

#include "common/exception.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"
#include "connection_manager/task.h"

namespace Vardent {

// The next invoke id of this process: 1 first, never reused, unique across
// every endpoint and connection.
uint64_t NextInvokeId();

// 0x980196 "The connection has been expired. Socket result: %1%." with the
// error that ended the idle watch.
Error MakeConnectionExpiredError(const Error& socket_result);

// Reads one value of T into a target owned by someone else (the dispatcher),
// bytes as received. The pair reads a second value after it.
template <class T, class Root = RootTask>
class ReadCommonTask : public Root {
 public:
  explicit ReadCommonTask(T* first) : first_(first) {}
  void Start() override { this->BeginReceive(MutableBuffer(first_, sizeof(T)), HasSecond()); }
  virtual bool HasSecond() const { return false; }

 private:
  T* const first_;
};

template <class T1, class T2, class Root = RootTask>
class ReadCommonPairTask : public ReadCommonTask<T1, Root> {
 public:
  ReadCommonPairTask(T1* first, T2* second) : ReadCommonTask<T1, Root>(first), second_(second) {}
  void Continue() override { this->BeginReceive(MutableBuffer(second_, sizeof(T2)), false); }
  bool HasSecond() const override { return true; }

 private:
  T2* const second_;
};

// One connection in use by the client side: writes requests, reads their
// result codes and response fields. Derived classes decide what a finished
// write, a finished response and a failure mean for the connection.
class RequestDispatcher : public Dispatcher {
 public:
  explicit RequestDispatcher(std::shared_ptr<Network::AsyncStream> stream)
      : stream_(std::move(stream)) {}

  // Writes the request header and parameters, then OnRequestSent.
  virtual void Send(const std::shared_ptr<BasicRequest>& request,
                    const RequestCompletion& completion);
  virtual void OnRequestSent(const std::shared_ptr<BasicRequest>& request,
                             const RequestCompletion& completion, const Error& error) = 0;
  virtual void OnRequestWritten() = 0;
  virtual void OnResponseDone() = 0;
  virtual void OnConnectionError(const Error& error) = 0;
  // After the request's handler ran.
  virtual void OutputProcessed(const std::shared_ptr<BasicRequest>& request,
                               const RequestCompletion& completion, const Error& error) = 0;

  const std::shared_ptr<Network::AsyncStream>& GetStream() const { return stream_; }

 protected:
  // The result code (in result_code_) of `request` has arrived: a non-zero
  // code completes it with that code and ends the response; zero reads the
  // response fields.
  void ResultReceived(const std::shared_ptr<BasicRequest>& request,
                      const RequestCompletion& completion, const Error& error);
  void OnResponseRead(const std::shared_ptr<BasicRequest>& request,
                      const RequestCompletion& completion, const Error& error);
  // Posts the failure, then gives the connection up.
  void FailRequest(const RequestCompletion& completion, const Error& error);

  template <class D>
  std::shared_ptr<D> SharedAs() {
    return std::static_pointer_cast<D>(shared_from_this());
  }

  uint32_t result_code_ = 0;  // target of the result-code read
  const std::shared_ptr<Network::AsyncStream> stream_;
};

}  // namespace Vardent
