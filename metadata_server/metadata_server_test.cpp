// The service executable in a child process: command line, configuration, signals, exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/server_process_test_util.h"
#include "network/free_port_test_util.h"

namespace {

namespace fs = std::filesystem;

using Vardent::testing::kGoodConfig;
using Vardent::testing::kPatience;
using Vardent::testing::kPoll;
using Vardent::testing::Server;

// The listening address of the example configuration.
const char kExampleInterface[] = "127.0.0.1:8720";
const char kGarbageRemoveDelay[] = "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>";

using Vardent::testing::ReadFile;

// Lowers this process's soft open-files limit while it lives, so that a
// child spawned meanwhile has room to raise it up to the hard limit.
class LoweredFilesLimit {
 public:
  LoweredFilesLimit() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = saved_.rlim_max / 2;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~LoweredFilesLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  // A limit the child may raise its own to.
  std::string Raised() const { return std::to_string(saved_.rlim_max / 2 + 1); }

 private:
  rlimit saved_{};
};

class MetadataServerTest : public ::testing::Test {
 protected:
  // An empty journal: a fresh start.
  MetadataServerTest() { std::ofstream(dir_ / "journal"); }

  void WriteConfig(const std::string& text, const std::string& name = "config.xml") {
    std::ofstream(dir_ / name) << text;
  }
  static std::string GoodConfig(const std::string& maxFiles = "",
                                const std::string& garbageRemoveDelay = kGarbageRemoveDelay) {
    std::string text = kGoodConfig;
    text.replace(text.find("%MAXFILES%"), 10, maxFiles);
    text.replace(text.find("%GARBAGE%"), 9, garbageRemoveDelay);
    const std::string port = std::to_string(FreePort());
    for (size_t at; (at = text.find("%PORT%")) != std::string::npos;) text.replace(at, 6, port);
    return text;
  }
  // `config` without the first element `name`.
  static std::string Without(std::string config, const std::string& name) {
    const size_t begin = config.find("<" + name + ">");
    const std::string close = "</" + name + ">";
    const size_t end = config.find(close, begin);
    EXPECT_NE(end, std::string::npos) << name;
    return config.erase(begin, end + close.size() - begin);
  }
  // `config` with the log on standard output, every level but Debug.
  static std::string WithLogOnStdout(std::string config) {
    const std::string none = "<LoggingSettings/>";
    return config.replace(config.find(none), none.size(),
                          "<LoggingSettings><Cout><WithHeader>0</WithHeader></Cout>"
                          "</LoggingSettings>");
  }
  // How many times `part` occurs in `text`.
  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
    return count;
  }
  // `config` with its storage servers' registration on `address`.
  static std::string WithRegistration(std::string config, const std::string& address) {
    const std::string open = "<StorageRegistrationInterface>";
    const size_t begin = config.find(open) + open.size();
    return config.replace(begin, config.find('<', begin) - begin, address);
  }
  // A loopback port nobody listens on now, so that servers of tests running
  // at once do not meet.
  static uint16_t FreePort() { return Vardent::Network::testing::UnusedLoopbackPort(); }
  // Whether something accepts connections on the loopback port, tried until
  // the patience runs out. The probe ends its side and waits for the server
  // to end its own: only then has the server taken the connection, and a stop
  // signalled later cannot cancel the listener while the readiness the probe
  // caused is still on its way to it (which the server reports on stderr).
  static bool Listens(uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      const int probe = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      const bool connected =
          connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      const bool taken = connected && shutdown(probe, SHUT_WR) == 0 && Ended(probe, until);
      close(probe);
      if (connected) return taken;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }
  // Whether the peer of `connection` ends it (or resets it) before `until`.
  static bool Ended(int connection, std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char byte;
      if (recv(connection, &byte, 1, 0) <= 0) return true;
    }
  }

  Vardent::testing::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

const char kUsage[] =
    "Options: \n"
    "\t--config-file: path to configuration file [default: config.xml]\n"
    "\t--help: print usage of application [default: false]\n"
    "\t--usage: print usage of application [default: false]\n"
    "\t--version: print version of application [default: false]\n";

TEST_F(MetadataServerTest, CommandLineAndConfiguration) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // written as config.xml when not empty
    int status;
    std::string out;      // exact
    std::string errPart;  // contained in standard error ("" means empty)
    // Written as first/config.xml when not empty: a server started from it
    // runs while the case's one starts.
    std::string first = "";
  };
  const std::string version =
      "Metadata server\nCorvane Metadata server service. Quellix.\nVersion: 1.7 build 23\n";
  const std::string mainError = "Error in application main function: ";
  const uint16_t registrationPort = FreePort();
  const std::string registration = "127.0.0.1:" + std::to_string(registrationPort);
  // How /proc/net/udp lists a socket bound to it.
  char registrationBound[32];
  std::snprintf(registrationBound, sizeof(registrationBound), " 0100007F:%04X ", registrationPort);
  // Listening is part of the start, though connections are taken only once
  // every module has started: a taken address still fails it.
  const std::string listenTaken = GoodConfig();
  const std::vector<Case> cases = {
      {"version", {"--version"}, "", 0, version, ""},
      {"version ignores what follows", {"--version", "foo", "--a", "--a"}, "", 0, version, ""},
      {"version beats help", {"--help", "--version"}, "", 0, version, ""},
      {"help", {"--help"}, "", 0, kUsage, ""},
      {"usage", {"--usage"}, "", 0, kUsage, ""},
      {"wrong style before usage",
       {"--usage", "x"},
       "",
       7,
       "",
       "'x' wrong style of command line: use only -- style."},
      {"single dash", {"-x"}, "", 7, "", "'-x' wrong style of command line: use only -- style."},
      {"bare dashes", {"--"}, "", 7, "", "'--' wrong style of command line: use only -- style."},
      {"repeated parameter",
       {"--a=b=c", "--a=1"},
       GoodConfig(),
       7,
       "",
       "Wrong style of command line: use each parameter only once."},
      {"missing file", {}, "", 1, "", "Error on open file 'config.xml'"},
      {"wrong root",
       {},
       "<Other><MetadataServer/></Other>",
       0x19,
       "",
       "Can't load configuration file 'config.xml'."},
      {"no service section",
       {},
       "<CorvaneConfiguration/>",
       0x1B,
       "",
       "No such tag name: MetadataServer."},
      {"malformed", {}, "<CorvaneConfiguration>", 0x1C, "", "Bad XML."},
      {"incomplete section",
       {},
       "<CorvaneConfiguration><MetadataServer/></CorvaneConfiguration>",
       0x1B,
       "",
       "No such tag name: LoggingSettings."},
      {"unreadable file", {"--config-file=."}, "", 1, "", "Is a directory"},
      {"no garbage remove delay",
       {},
       GoodConfig("", ""),
       0x1B,
       "",
       "No such tag name: GarbageRemoveDelay."},
      {"no redundancy",
       {},
       Without(GoodConfig(), "Redundancy"),
       0x1B,
       "",
       "No such tag name: Redundancy."},
      {"no send period",
       {},
       Without(GoodConfig(), "SendPeriod"),
       0x1B,
       "",
       "No such tag name: SendPeriod."},
      {"no metadata servers",
       {},
       Without(GoodConfig(), "MetadataServers"),
       0x1B,
       "",
       "No such tag name: MetadataServers."},
      {"no chunk id block size",
       {},
       Without(GoodConfig(), "AllocateChunksCountValue"),
       0x1B,
       "",
       "No such tag name: AllocateChunksCountValue."},
      {"no registration interface",
       {},
       Without(GoodConfig(), "StorageRegistrationInterface"),
       0x1B,
       "",
       "No such tag name: StorageRegistrationInterface."},
      {"registration address in use",
       {},
       WithRegistration(GoodConfig(), registration),
       0xDC,
       "",
       "Address already in use",
       WithRegistration(GoodConfig(), registration)},
      {"listen address in use",
       {},
       listenTaken,
       0xDC,
       "",
       "Address already in use",
       WithRegistration(listenTaken, registration)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "config.xml");
    if (!c.config.empty()) WriteConfig(c.config);
    std::unique_ptr<Server> first;
    if (!c.first.empty()) {
      // A fresh folder: an emptied journal beside an earlier case's snapshot
      // is refused.
      fs::remove_all(dir_ / "first");
      fs::create_directory(dir_ / "first");
      std::ofstream(dir_ / "first" / "journal");
      std::ofstream(dir_ / "first" / "config.xml") << c.first;
      first = std::make_unique<Server>(dir_ / "first", std::vector<std::string>{});
      ASSERT_TRUE(first->WaitFor("net/udp", [&](const std::string& table) {
        return table.find(registrationBound) != std::string::npos;
      }));
    }
    Server server(dir_, c.args);
    EXPECT_EQ(server.Wait(), c.status);
    EXPECT_EQ(server.Out(), c.out);
    const std::string err = server.Err();
    if (c.errPart.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
      EXPECT_EQ(err.rfind(mainError, 0), 0u) << err;
    }
  }
}

TEST_F(MetadataServerTest, TerminatingSignalsStopWithStatusZero) {
  WriteConfig(GoodConfig());
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    Server server(dir_, {});
    ASSERT_TRUE(server.WaitSignalsBlocked());
    server.Signal(SIGHUP);  // a reload first, then the stop
    server.Signal(signal);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.UnexpectedErr(), "");
  }
}

TEST_F(MetadataServerTest, StartsOnTheExampleConfiguration) {
  fs::create_directory(dir_ / "logs");
  std::ofstream(dir_ / "transactions.journal");
  // The example's own port may be taken by another run on this machine.
  std::string example = ReadFile(EXAMPLE_CONFIG);
  ASSERT_NE(example.find(kExampleInterface), std::string::npos);
  const uint16_t port = FreePort();
  // The listen address and the own item of the server list alike.
  for (size_t at; (at = example.find(kExampleInterface)) != std::string::npos;)
    example.replace(at, std::strlen(kExampleInterface), "127.0.0.1:" + std::to_string(port));
  WriteConfig(example, "example.xml");
  Server server(dir_, {"--config-file=example.xml"});
  ASSERT_TRUE(server.WaitSignalsBlocked());
  EXPECT_TRUE(Listens(port));
  server.Signal(SIGHUP);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.UnexpectedErr(), "");
}

// The bundled file with only the listen and registration addresses moved,
// as one would to run on another port: its list still names 8720 alone.
TEST_F(MetadataServerTest, AnOwnAddressMissingFromMetadataServersRefusesTheStart) {
  fs::create_directory(dir_ / "logs");
  std::ofstream(dir_ / "transactions.journal");
  std::string example = ReadFile(EXAMPLE_CONFIG);
  const std::string own = "127.0.0.1:" + std::to_string(FreePort());
  for (const std::string key : {"ListenInterface", "StorageRegistrationInterface"}) {
    const std::string from = "<" + key + ">" + kExampleInterface;
    ASSERT_NE(example.find(from), std::string::npos) << key;
    example.replace(example.find(from), from.size(), "<" + key + ">" + own);
  }
  WriteConfig(example, "example.xml");
  const auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      names.push_back(fs::relative(entry.path(), dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> before = listing();
  Server server(dir_, {"--config-file=example.xml"});
  EXPECT_EQ(server.Wait(), 255);
  const std::string err = server.Err();
  EXPECT_EQ(err.rfind("Error in application main function: E:9801FF: ", 0), 0u) << err;
  EXPECT_NE(err.find("Own address '" + own + "' (ListenInterface) is not in MetadataServers (" +
                     kExampleInterface + ")."),
            std::string::npos)
      << err;
  EXPECT_EQ(server.Out(), "");
  // Nothing written: no snapshot, journal, lock, log or statistics file.
  before.insert(before.end(), {"err", "out"});
  std::sort(before.begin(), before.end());
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::file_size(dir_ / "transactions.journal"), 0u);
}

// Where no peer could list it, the own address is left unchecked, as before,
// and the server says so once.
TEST_F(MetadataServerTest, AWildcardListenAddressStartsWithOneWarning) {
  const uint16_t port = FreePort();
  std::string config = WithLogOnStdout(GoodConfig());
  const std::string listen = "<ListenInterface>127.0.0.1:";
  const size_t at = config.find(listen);
  config.replace(at, config.find('<', at + 1) - at,
                 "<ListenInterface>0.0.0.0:" + std::to_string(port));
  WriteConfig(config);
  Server server(dir_, {});
  const std::string warning = "Own address '0.0.0.0:" + std::to_string(port) +
                              "' (ListenInterface) is a wildcard address: it could not be "
                              "checked against MetadataServers.";
  ASSERT_TRUE(Vardent::testing::WaitFor([&] { return Count(server.Out(), warning) >= 1; }))
      << server.Out() << server.Err();
  EXPECT_TRUE(Listens(port));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(Count(server.Out(), warning), 1u);
  EXPECT_EQ(server.UnexpectedErr(), "");
}

TEST_F(MetadataServerTest, StartsFromAnEmptyJournalAndAgainFromWhatItLeft) {
  WriteConfig(GoodConfig());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Server server(dir_, {});
    ASSERT_TRUE(server.WaitSignalsBlocked());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.UnexpectedErr(), "");
    EXPECT_EQ(fs::file_size(dir_ / "journal"), 4096u);
  }
  int snapshots = 0;
  for (const auto& entry : fs::directory_iterator(dir_))
    snapshots += entry.path().filename().string().rfind("snapshot.", 0) == 0;
  EXPECT_EQ(snapshots, 1);

  fs::remove(dir_ / "journal");
  Server server(dir_, {});
  EXPECT_NE(server.Wait(), 0);
  EXPECT_NE(server.Err().find("System call failed with error:"), std::string::npos) << server.Err();
}

TEST_F(MetadataServerTest, ReloadAndUnwaitedSignalsKeepTheServiceRunning) {
  WriteConfig(GoodConfig());
  Server server(dir_, {});
  ASSERT_TRUE(server.WaitSignalsBlocked());
  // SIGUSR1 stays pending for good; it must not end the process when the
  // stop restores the old signal mask.
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitPending(SIGUSR1, true));
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitPending(SIGHUP, false));
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitPending(SIGHUP, false));
  // A reload that had ended the run would leave a non-zero status.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.UnexpectedErr(), "");
}

TEST_F(MetadataServerTest, EachReloadLogsTheFileItReread) {
  WriteConfig(WithLogOnStdout(GoodConfig()), "reload.xml");
  Server server(dir_, {"--config-file=reload.xml"});
  ASSERT_TRUE(server.WaitSignalsBlocked());
  const std::string line = "Configuration reread from 'reload.xml'.";
  // One at a time: two signals pending at once make one reload.
  for (size_t reloads = 1; reloads <= 2; ++reloads) {
    server.Signal(SIGHUP);
    ASSERT_TRUE(Vardent::testing::WaitFor([&] { return Count(server.Out(), line) >= reloads; }))
        << server.Out();
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(Count(server.Out(), line), 2u);
  EXPECT_EQ(server.UnexpectedErr(), "");
}

TEST_F(MetadataServerTest, FailedReloadEndsWithItsCode) {
  // Seeing the limit change tells that configuration is over.
  std::string raised;
  std::unique_ptr<Server> started;
  {
    LoweredFilesLimit lowered;
    raised = lowered.Raised();
    WriteConfig(GoodConfig("<MaxFiles>" + raised + "</MaxFiles>"));
    started = std::make_unique<Server>(dir_, std::vector<std::string>{});
  }
  Server& server = *started;
  ASSERT_TRUE(server.WaitFor("limits", [&](const std::string& text) {
    return text.find(" " + raised + " ") != std::string::npos;
  }));
  WriteConfig("<CorvaneConfiguration><MetadataServer>");
  server.Signal(SIGHUP);
  EXPECT_EQ(server.Wait(), 0x1C);
  EXPECT_NE(server.Err().find("Bad XML."), std::string::npos) << server.Err();
}

TEST_F(MetadataServerTest, MaxFilesRaisesTheOpenFilesLimit) {
  std::string wanted;
  std::unique_ptr<Server> started;
  {
    LoweredFilesLimit lowered;
    wanted = lowered.Raised();
    WriteConfig(GoodConfig("<MaxFiles>" + wanted + "</MaxFiles>"));
    started = std::make_unique<Server>(dir_, std::vector<std::string>{});
  }
  Server& server = *started;
  // "Max open files  <soft>  <hard>  files": both become the wanted value.
  EXPECT_TRUE(server.WaitFor("limits", [&](const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Max open files", 0) != 0) continue;
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft == wanted && hard == wanted;
    }
    return false;
  }));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
