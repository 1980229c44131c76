// libFuzzer target: random bytes behind each request type id, read by its class's server-side
// reader.
//
// Built by hand with clang, never in CI (clang warns where g++ does not):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_TESTS=OFF \
//     -DCORVANE_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined \
//     -Wno-error=unused-const-variable"
//   cmake --build build/fuzz --target requests_fuzz
//   build/fuzz/bin/requests_fuzz -malloc_limit_mb=320 -rss_limit_mb=2048 -max_len=4096
// The first input byte picks the class; the rest is what follows the type id
// on the connection (invoke id, then fields). The stream ends with the input,
// as a peer that disconnects. A part that reads may be answered: its response
// is written to a stream that discards it. The malloc limit sits just above
// the request layer's budget for one part.
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request_task.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"
#include "requests/old_layouts_test_util.h"
#include "requests/ss_requests.h"
#include "xml/tree_builder.h"

namespace Vardent {
namespace {

// Serves receives from the input, then fails as a disconnected peer; sends
// and file transfers succeed without going anywhere.
class InputStream : public Network::AsyncStream {
 public:
  explicit InputStream(std::string input) : input_(std::move(input)) {}

  void Send(const std::shared_ptr<Network::Buffers>&, Network::Completion&& completion,
            const Clock::time_point&) override {
    Complete(std::move(completion), true);
  }
  void Receive(const std::shared_ptr<Network::Buffers>& buffers, Network::Completion&& completion,
               const Clock::time_point&) override {
    Complete(std::move(completion), Fill(*buffers, ~uint64_t{0}) == Filled::kAll);
  }
  void ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& buffers, uint64_t minimum,
                      Network::Completion&& completion, const Clock::time_point&) override {
    Complete(std::move(completion), Fill(*buffers, minimum) != Filled::kShort);
  }
  void WaitExceptionOnRead(Network::Completion&& completion, const Clock::time_point&) override {
    Complete(std::move(completion), true);
  }
  void WaitExceptionOnWrite(Network::Completion&& completion, const Clock::time_point&) override {
    Complete(std::move(completion), true);
  }
  void SendFile(const FileRegion&, Network::Completion&& completion,
                const Clock::time_point&) override {
    Complete(std::move(completion), true);
  }
  void ReadFile(const FileRegion&, Network::Completion&& completion,
                const Clock::time_point&) override {
    Complete(std::move(completion), false);
  }
  Network::EndPoint GetPeer() override { return Network::EndPoint(); }
  int GetHandle() override { return -1; }
  void Shutdown(const Error&) override {}
  int SetSendBufferSize(int) override { return 0; }
  int SetReceiveBufferSize(int) override { return 0; }

 private:
  enum class Filled { kShort, kEnough, kAll };

  // Copies input into the unconsumed pieces: all of them, or at least
  // `minimum` bytes and what else is there.
  Filled Fill(Network::Buffers& buffers, uint64_t minimum) {
    uint64_t copied = 0;
    while (buffers.Count() > 0 && offset_ < input_.size()) {
      Network::Piece& piece = buffers[0];
      const uint64_t n = std::min<uint64_t>(piece.iov_len, input_.size() - offset_);
      std::memcpy(piece.iov_base, input_.data() + offset_, n);
      offset_ += n;
      copied += n;
      buffers.Cut(n);
    }
    if (buffers.Count() == 0) return Filled::kAll;
    return copied >= minimum ? Filled::kEnough : Filled::kShort;
  }
  static void Complete(Network::Completion&& completion, bool success) {
    ThreadPool::Instance()->Post([completion = std::move(completion), success] {
      if (success) {
        completion(Success());
      } else {
        completion(VARDENT_ERROR(0x980190, "requests/fuzz", 1, "Receive", "Peer disconnected."));
      }
    });
  }

  const std::string input_;
  uint64_t offset_ = 0;
};

using testing::OldExtendedOpenCreate;
using testing::OldLockFile;

using Factory = std::function<std::shared_ptr<BasicRequest>()>;

template <class X>
Factory Plain() {
  return [] { return std::make_shared<X>(); };
}

// Server side: a callback that leaves the response as it is.
template <class X>
Factory Served() {
  return [] { return std::make_shared<X>(typename X::ServerCallback([](auto&&...) {})); };
}

const std::vector<Factory>& Factories() {
  using namespace MdsRequests;
  static const std::vector<Factory> factories = {
      Plain<SetFragment>(),
      Plain<MkDir>(),
      Plain<RmDir>(),
      Plain<DropFile>(),
      Plain<RenameFile>(),
      Plain<RenameFileOverwrite>(),
      Plain<SwapFiles>(),
      Plain<CloneFile>(),
      Plain<LockFile>(),
      Plain<UnlockFile>(),
      Plain<ExtendedOpenCreate>(),
      Plain<SetNKQ>(),
      Plain<OldLockFile>(),
      Plain<OldExtendedOpenCreate>(),
      Served<FetchServerList>(),
      Served<UpdateChunkTable>(),
      Served<RestoreFragment>(),
      Served<AllocateChunkIDs>(),
      Served<GetFileInfo>(),
      Served<MdsRequests::Deprecated::GetFileInfo>(),
      Served<GetFileXInfo>(),
      Served<GetFileInfoEx>(),
      Served<MdsRequests::Deprecated::GetFileInfoEx>(),
      Served<GetFileList>(),
      Served<GetFilesInfoList>(),
      Served<MdsRequests::Deprecated::GetFilesInfoList>(),
      Served<GetFragmentInfo>(),
      Served<GetDirStatistics>(),
      Served<GetAllocationInfo>(),
      Served<GetLockInfo>(),
      Served<GetMaster>(),
      Served<GetState>(),
      Served<FlushDatabase>(),
      Served<InquireTransactions>(),
      Served<DownloadSnapshot>(),
      Served<DownloadSnapshotFrom>(),
      Served<DropSnapshot>(),
      Plain<SsRequests::GetChunksTable>(),
      Plain<SsRequests::RestoreChunk>(),
      Plain<SsRequests::MoveChunks>(),
      Plain<SsRequests::DeleteChunks>()};
  return factories;
}

ThreadPool& Pool() {
  static ThreadPool* pool = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto* started = new ThreadPool();
    std::string text = "<MetadataServer><ThreadCount>2</ThreadCount></MetadataServer>";
    text.append(2, '\0');
    started->LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
    started->Start();
    Network::AsyncStream::SetDefaultTimeout(std::chrono::seconds(5));
    return started;
  }();
  return *pool;
}

uint32_t Run(const std::shared_ptr<RootTask>& task,
             const std::shared_ptr<Network::AsyncStream>& stream) {
  auto done = std::make_shared<std::promise<uint32_t>>();
  task->BeginExecute(stream, [done](const Error& error) { done->set_value(error.GetCode()); });
  return done->get_future().get();
}

}  // namespace
}  // namespace Vardent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Vardent;
  if (size == 0) return 0;
  Pool();
  const auto& factories = Factories();
  std::shared_ptr<BasicRequest> request = factories[data[0] % factories.size()]();
  auto stream = std::make_shared<BufferedStream>(std::make_shared<InputStream>(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  if (Run(MakeRequestTask<true, false>(request), stream) != 0) return 0;
  Error answer;
  RunHandler(request->TakeHandler(), [&answer](const Error& error) { answer = error; });
  request->SetResultFrom(answer);
  Run(MakeRequestTask<true, true>(request), stream);
  return 0;
}
