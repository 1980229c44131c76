// Spawning, watching and stopping the service child of service_process.h.
#include "tools/service_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Vardent::Tools {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// A file that cannot be opened reads as an empty string, so callers see no output rather than an
// error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary, const std::string& folder,
                               const std::vector<std::string>& args)
    : folder_(folder) {
  // The argv pointers refer into these strings, so `all` must be complete before the first data()
  // is taken and must outlive the spawn.
  std::vector<std::string> all = args;
  all.insert(all.begin(), binary);
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. Both opens come before the change of folder, so
  // a relative `folder` still resolves from this process's directory, while a relative `binary` is
  // looked up from inside `folder`. Truncation keeps WaitOutput from matching the text of an
  // earlier run.
  posix_spawn_file_actions_addopen(&actions, 1, (folder + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (folder + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with no signal blocked, whatever this process blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The mask set above is ignored unless this flag is set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int failed = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly. The destructor does not run after a throw from
  // here, so the spawn objects are released beforehand.
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) Kill();
}

bool ServiceProcess::WaitListening(uint16_t port, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    // With WNOHANG, 0 means the child still runs. Any other result means it is gone and, if it
    // ended, reaped here with its status dropped, so a later Wait returns -2000.
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      return false;
    }
    // Each attempt takes a new socket, because one whose connect failed cannot be portably reused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (connected) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

bool ServiceProcess::WaitOutput(const std::string& text, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  // The child's end does not cut this wait short; text it wrote before ending still counts.
  while (std::chrono::steady_clock::now() < until) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

void ServiceProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ServiceProcess::Wait(std::chrono::milliseconds patience) {
  // This also covers a child already reaped by WaitListening, Kill or an earlier Wait.
  if (pid_ <= 0) return -2000;
  const auto until = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      Kill();
      return -2000;
    }
    std::this_thread::sleep_for(kPoll);
  }
  pid_ = -1;
  // An exit with 3 gives 3, and an end by SIGTERM, signal 15, gives -1015.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or blocked, so this wait needs no time limit. Reaping frees the pid
  // for reuse, hence pid_ is cleared so that no later signal reaches another process.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServiceProcess::Out() const { return Slurp(folder_ + "/out"); }
std::string ServiceProcess::Err() const { return Slurp(folder_ + "/err"); }

}  // namespace Vardent::Tools
