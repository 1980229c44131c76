// The service executable as a child process in a folder of its own, and a
// configuration it starts on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "common/wait_test_util.h"

extern char** environ;

namespace Vardent::testing {

inline constexpr auto kPatience = kWaitBound;
inline constexpr auto kPoll = std::chrono::milliseconds(5);

// A Solo server on 127.0.0.1:%PORT% with its files in the working folder;
// %MAXFILES% and %GARBAGE% are to be replaced (by nothing, or an element).
inline constexpr char kGoodConfig[] =
    "<CorvaneConfiguration><MetadataServer><ThreadCount>2</ThreadCount>%MAXFILES%"
    "<LoggingSettings/>"
    "<Statistic><DumpFileName>statistics.dump</DumpFileName>"
    "<DumpPeriod><Seconds>10</Seconds></DumpPeriod></Statistic>"
    "%GARBAGE%<ChunkRestorationDelays><Item><Seconds>10</Seconds></Item></ChunkRestorationDelays>"
    "<LocksTimeout><Seconds>120</Seconds></LocksTimeout><MaxSharedLocks>10</MaxSharedLocks>"
    "<TransactionsJournal><SnapshotFile>snapshot</SnapshotFile><JournalFile>journal</JournalFile>"
    "<FileSizeBase>1048576</FileSizeBase></TransactionsJournal>"
    "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance><InquireTimeout><Seconds>1</"
    "Seconds></InquireTimeout></TransactionQueue>"
    "<ListenInterface>127.0.0.1:%PORT%</ListenInterface>"
    "<StorageRegistrationInterface>127.0.0.1:%PORT%</StorageRegistrationInterface>"
    "<ChunksTableUpdatePeriod><Seconds>1</Seconds></ChunksTableUpdatePeriod>"
    "<RestorationsPerServerLimit>4</RestorationsPerServerLimit>"
    "<DataBalancer><Latency><Seconds>1</Seconds></Latency><Sensitivity>0.5</Sensitivity>"
    "<SimultaneousMovements>16</SimultaneousMovements></DataBalancer>"
    "<KeepConnectionTime><Seconds>30</Seconds></KeepConnectionTime>"
    "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
    "<Redundancy><SendPeriod><Seconds>1</Seconds></SendPeriod>"
    "<InitialStateTimeout><Seconds>5</Seconds></InitialStateTimeout>"
    "<RoundtripTimeout><Seconds>2</Seconds></RoundtripTimeout>"
    "<ResetStateTimeout><Seconds>5</Seconds></ResetStateTimeout></Redundancy>"
    "<MetadataServers><Item>127.0.0.1:%PORT%</Item></MetadataServers>"
    "<AllocateChunksCountValue>1024</AllocateChunksCountValue>"
    "</MetadataServer></CorvaneConfiguration>";

// One server process (or another executable) with its output in files of
// its own folder.
class Server {
 public:
  Server(const std::filesystem::path& dir, std::vector<std::string> args,
         const std::string& executable = METADATA_SERVER_BINARY)
      : dir_(dir) {
    args.insert(args.begin(), executable);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The child starts with no signal blocked, whatever this test process
    // blocks (SIGPIPE, for its sockets), as a started service does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A process group of its own: when the test's group is orphaned (its
    // starter exits, say a shell that ran the test in the background) while
    // a server is stopped, the kernel sends that group SIGHUP and SIGCONT,
    // which would end a pause the test made.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or -1000 - signal when a signal ended it.
  int Wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "server did not end";
        return -2000;
      }
      std::this_thread::sleep_for(kPoll);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  }

  // Waits until the /proc/PID file `name` satisfies `ready`.
  bool WaitFor(const std::string& name, const std::function<bool(const std::string&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready(Vardent::testing::ReadFile("/proc/" + std::to_string(pid_) + "/" + name)))
        return true;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // Once the main thread blocks signals, a signal stays pending until the
  // server's wait takes it, whatever the server is doing then.
  bool WaitSignalsBlocked() {
    return WaitFor("status", [](const std::string& status) {
      const size_t at = status.find("SigBlk:\t");
      return at != std::string::npos && status.compare(at + 8, 16, "0000000000000000") != 0;
    });
  }

  // Whether `signal` is pending for the process as a whole.
  bool WaitPending(int signal, bool pending) {
    return WaitFor("status", [&](const std::string& status) {
      const size_t at = status.find("ShdPnd:\t");
      if (at == std::string::npos) return false;
      const uint64_t mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
      return ((mask >> (signal - 1)) & 1) == (pending ? 1u : 0u);
    });
  }

  // The process's state letter from /proc/PID/stat ('T' once stopped), or
  // empty when it cannot be read.
  std::string State() const {
    const std::string stat = Vardent::testing::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    const size_t at = stat.rfind(") ");
    return at == std::string::npos || at + 2 >= stat.size() ? "" : stat.substr(at + 2, 1);
  }
  bool WaitStopped() {
    return WaitFor("stat", [this](const std::string&) { return State() == "T"; });
  }

  void Signal(int signal) { kill(pid_, signal); }
  pid_t Pid() const { return pid_; }

  std::string Out() const { return Vardent::testing::ReadFile(dir_ / "out"); }
  std::string Err() const { return Vardent::testing::ReadFile(dir_ / "err"); }
  // Err without the multiplexer's reports of an event that met a connection
  // already closed: a client closing while the server stops may cause one,
  // and it changes nothing.
  std::string UnexpectedErr() const {
    std::string kept;
    const std::string err = Err();
    for (size_t at = 0; at < err.size();) {
      size_t end = err.find('\n', at);
      end = end == std::string::npos ? err.size() : end + 1;
      const std::string line = err.substr(at, end - at);
      if (line.rfind("No operations for stream ", 0) != 0) kept += line;
      at = end;
    }
    return kept;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace Vardent::testing
