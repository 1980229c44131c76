// The module chain: order of construction, configuration, start, stop and destruction.
#include "common/module_chain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/file_test_util.h"
#include "common/module.h"
#include "common/program_options.h"

namespace Vardent {

void GetApplicationInfo(ApplicationInfo& info) {
  info.name = "Probe";
  info.description = "Module chain probe.";
  info.majorVersion = 1;
  info.minorVersion = 2;
  info.buildNumber = 3;
  info.serviceName = "Service";
}

namespace {

// What the probes did, in order, e.g. "ctor1", "load2:Service", "start3".
std::vector<std::string> calls;
// The step ("ctor2", "load3:Service", "start2", "update1") that throws an
// Error, and the one that throws a std::exception.
std::string failAt;
std::string failWithStdAt;
// Run after a probe's UpdateConfiguration, with the section it received.
std::function<void(Xml::Section const&)> onUpdate;

void Record(const std::string& call) {
  calls.push_back(call);
  if (call == failAt) VARDENT_THROW(0x980001, "probe", 1, "Probe", "Probe failed at %1%.", call);
  if (call == failWithStdAt) throw std::runtime_error("Probe broke at " + call);
}

// A module with every operation of its own.
template <int N>
class Probe : public Module<Probe<N>> {
 public:
  Probe() { Record("ctor" + std::to_string(N)); }
  ~Probe() override { calls.push_back("dtor" + std::to_string(N)); }
  void LoadConfiguration(Xml::Section const& section) override {
    Record("load" + std::to_string(N) + ":" + section.GetName());
  }
  void UpdateConfiguration(Xml::Section const& section) override {
    Record("update" + std::to_string(N));
    if (onUpdate) onUpdate(section);
  }
  void Start() { Record("start" + std::to_string(N)); }
  void Stop() { calls.push_back("stop" + std::to_string(N)); }
};

// Neither Start nor Stop: the chain passes over it.
class Passive : public Module<Passive> {
 public:
  Passive() { calls.push_back("ctorP"); }
  ~Passive() override { calls.push_back("dtorP"); }
};

// Stop without Start: started once the chain has passed it.
class StopOnly : public Module<StopOnly> {
 public:
  StopOnly() { calls.push_back("ctorO"); }
  ~StopOnly() override { calls.push_back("dtorO"); }
  void Stop() { calls.push_back("stopO"); }
};

// Start without Stop.
class StartOnly : public Module<StartOnly> {
 public:
  StartOnly() { calls.push_back("ctorS"); }
  ~StartOnly() override { calls.push_back("dtorS"); }
  void Start() { Record("startS"); }
};

// Takes work from outside the process once the whole chain has started.
template <int N>
class Opener : public Module<Opener<N>> {
 public:
  void Start() { Record("start" + std::to_string(N)); }
  void OnChainStarted() { Record("open" + std::to_string(N)); }
  void Stop() { calls.push_back("stop" + std::to_string(N)); }
};

// Queues signals for the main thread at its start: the wait takes them once
// every module runs.
class Signaller : public Module<Signaller> {
 public:
  static inline std::vector<int> signals;
  void Start() {
    for (int signal : signals) pthread_kill(pthread_self(), signal);
  }
};

// The file that Breaker's start spoils, so that the next reload fails.
std::string brokenAtStart;
class Breaker : public Module<Breaker> {
 public:
  void Start() { std::ofstream(brokenAtStart) << "<Other/>"; }
};

using Modules = TypeList<Probe<1>, Passive, StopOnly, Probe<2>, StartOnly, Probe<3>, NullType>;
using ProbeApplication = ApplicationT<Modules>;

class ModuleChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    failAt.clear();
    failWithStdAt.clear();
    onUpdate = nullptr;
    Signaller::signals = {SIGTERM};
    config_ = dir_ / "config.xml";
    WriteConfig("<CorvaneConfiguration><Service/></CorvaneConfiguration>");
  }
  void TearDown() override { onUpdate = nullptr; }

  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  // Runs Main of an application over List with the probe configuration.
  template <class List = Modules>
  int RunMain(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"probe", "--config-file=" + config_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    int status = 0;
    {
      ApplicationT<List> application;
      status = Application::MainEntry(static_cast<int>(argv.size()), argv.data());
    }
    EXPECT_EQ(Probe<1>::Instance(), nullptr) << "still published after destruction";
    return status;
  }

  testing::TempDir dir_;
  std::string config_;
};

TEST_F(ModuleChainTest, OrderOfEveryStep) {
  {
    ProbeApplication application;
    EXPECT_EQ(Probe<2>::Instance(), nullptr);
    application.CreateModules();
    ASSERT_NE(Probe<2>::Instance(), nullptr);
    EXPECT_EQ(Passive::Instance(), static_cast<Passive*>(Passive::Instance()));
    application.StartModules(0, nullptr);
    application.StopModules();
    application.StopModules();  // a second stop does nothing
  }
  EXPECT_EQ(Probe<2>::Instance(), nullptr);
  const std::vector<std::string> expected = {
      "ctor1", "ctorP", "ctorO", "ctor2", "ctorS", "ctor3", "start1", "start2", "startS", "start3",
      "stop3", "stop2", "stopO", "stop1", "dtor3", "dtorS", "dtor2",  "dtorO",  "dtorP",  "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, MainConfiguresEveryModuleBeforeStartAndReloadsInListOrder) {
  Signaller::signals = {SIGHUP, SIGTERM};
  using List = TypeList<Probe<1>, StopOnly, Probe<2>, Probe<3>, Signaller>;
  EXPECT_EQ(RunMain<List>(), 0);
  const std::vector<std::string> expected = {
      "ctor1",  "ctorO",  "ctor2",  "ctor3",   "load1:Service", "load2:Service", "load3:Service",
      "start1", "start2", "start3", "update1", "update2",       "update3",       "stop3",
      "stop2",  "stopO",  "stop1",  "dtor3",   "dtor2",         "dtorO",         "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, DestroyingRunningModulesStopsThemFirst) {
  {
    ProbeApplication application;
    application.CreateModules();
    application.StartModules(0, nullptr);
    calls.clear();
  }
  const std::vector<std::string> expected = {"stop3", "stop2", "stopO", "stop1", "dtor3",
                                             "dtorS", "dtor2", "dtorO", "dtorP", "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, FailedStepsUndoExactlyWhatWasDone) {
  struct Case {
    std::string failAt;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> built = {"ctor1", "ctorP", "ctorO", "ctor2", "ctorS", "ctor3"};
  const std::vector<std::string> destroyed = {"dtor3", "dtorS", "dtor2", "dtorO", "dtorP", "dtor1"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      // A failing constructor destroys the ones built before it at once.
      {"ctor2", {"ctor1", "ctorP", "ctorO", "ctor2", "dtorO", "dtorP", "dtor1"}},
      // A failed start stops only the modules before it that have a Stop,
      // once each, also when the application is destroyed afterwards.
      {"start3", join({built,
                       {"start1", "start2", "startS", "start3", "stop2", "stopO", "stop1"},
                       destroyed})},
      {"startS",
       join({built, {"start1", "start2", "startS", "stop2", "stopO", "stop1"}, destroyed})},
      {"start1", join({built, {"start1"}, destroyed})},
  };
  for (const Case& c : cases) {
    calls.clear();
    failAt = c.failAt;
    {
      ProbeApplication application;
      try {
        application.CreateModules();
        application.StartModules(0, nullptr);
        ADD_FAILURE() << "no failure at " << c.failAt;
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x980001u);
      }
      application.StopModules();  // nothing left to stop
    }
    EXPECT_EQ(calls, c.expected) << c.failAt;
  }
}

TEST_F(ModuleChainTest, WorkFromOutsideIsTakenOnlyOnceEveryModuleStarted) {
  using List = TypeList<Probe<1>, Opener<4>, Probe<2>, Opener<5>, Probe<3>>;
  const std::vector<std::string> built = {"ctor1", "ctor2", "ctor3"};
  const std::vector<std::string> started = {"start1", "start4", "start2", "start5", "start3"};
  const std::vector<std::string> stopped = {"stop3", "stop5", "stop2", "stop4",
                                            "stop1", "dtor3", "dtor2", "dtor1"};
  struct Case {
    std::string failAt;
    std::vector<std::string> middle;  // between the starts and the stops
  };
  const std::vector<Case> cases = {
      {"", {"open4", "open5"}},
      // A failed start opens nothing.
      {"start3", {}},
      // A failed opening stops every module, the failing one too.
      {"open5", {"open4", "open5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    calls.clear();
    failAt = c.failAt;
    {
      ApplicationT<List> application;
      application.CreateModules();
      try {
        application.StartModules(0, nullptr);
        EXPECT_EQ(c.failAt, "");
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x980001u);
      }
      application.StopModules();
    }
    std::vector<std::string> expected = built;
    expected.insert(expected.end(), started.begin(), started.end());
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    const size_t skipped = c.failAt == "start3" ? 1 : 0;  // a failed start is not stopped
    expected.insert(expected.end(), stopped.begin() + skipped, stopped.end());
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(ModuleChainTest, SighupReloadsAndFailedReloadEndsTheRun) {
  using List = TypeList<Probe<1>, Signaller>;
  // Two SIGHUPs pending at once are one signal: one reload.
  Signaller::signals = {SIGHUP, SIGHUP, SIGTERM};
  EXPECT_EQ(RunMain<List>(), 0);
  const std::vector<std::string> reloaded = {"ctor1",   "load1:Service", "start1",
                                             "update1", "stop1",         "dtor1"};
  EXPECT_EQ(calls, reloaded);

  // A reload that fails ends the run with its code; modules stop in order.
  calls.clear();
  failAt = "update1";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunMain<List>(), 0x980001);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Probe failed at update1."),
            std::string::npos);
  EXPECT_EQ(calls, reloaded);

  // So does a file that no longer loads, after an orderly stop.
  calls.clear();
  failAt.clear();
  Signaller::signals = {SIGHUP};
  brokenAtStart = config_;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((RunMain<TypeList<Probe<1>, Breaker, Signaller>>()), 0x980019);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Can't load configuration file '" +
                                                          config_ + "'."),
            std::string::npos);
  const std::vector<std::string> broken = {"ctor1", "load1:Service", "start1", "stop1", "dtor1"};
  EXPECT_EQ(calls, broken);
}

TEST_F(ModuleChainTest, ReloadReadsTheFileAnew) {
  // Each reload sees the value the file has at that moment; the first one
  // changes the file and asks for a second reload.
  std::vector<std::string> seen;
  onUpdate = [&](Xml::Section const& section) {
    std::shared_ptr<Xml::Section> value = section.FindChild("Value");
    seen.push_back(value ? value->GetText() : "");
    if (seen.size() == 1) {
      WriteConfig(
          "<CorvaneConfiguration><Service><Value>two</Value></Service>"
          "</CorvaneConfiguration>");
      pthread_kill(pthread_self(), SIGHUP);
    } else {
      pthread_kill(pthread_self(), SIGTERM);
    }
  };
  Signaller::signals = {SIGHUP};
  WriteConfig("<CorvaneConfiguration><Service><Value>one</Value></Service></CorvaneConfiguration>");
  EXPECT_EQ((RunMain<TypeList<Probe<1>, Signaller>>()), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ModuleChainTest, SignalsPendingWhileStoppingDoNotEndTheProcess) {
  // Stop queues more signals; were they still pending when Main restores the
  // old mask, their default action would end this test process.
  struct LateSignals : Module<LateSignals> {
    void Stop() {
      for (int signal : {SIGTERM, SIGHUP, SIGUSR1}) pthread_kill(pthread_self(), signal);
    }
  };
  Signaller::signals = {SIGUSR1, SIGTERM};
  EXPECT_EQ((RunMain<TypeList<Probe<1>, LateSignals, Signaller>>()), 0);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  for (int signal : {SIGTERM, SIGHUP, SIGUSR1}) EXPECT_EQ(sigismember(&pending, signal), 0);
  const std::vector<std::string> expected = {"ctor1", "load1:Service", "start1", "stop1", "dtor1"};
  EXPECT_EQ(calls, expected);
}

// Sends SIGHUP to the whole process: from a thread that never stops once
// started, and in bursts from its Stop and its destructor.
class Hangup : public Module<Hangup> {
 public:
  static constexpr int kBurst = 50;
  static void Burst() {
    for (int i = 0; i < kBurst; ++i) kill(getpid(), SIGHUP);
  }
  ~Hangup() override { Burst(); }
  void Start() {
    std::thread([] {
      constexpr useconds_t kPause = 100;
      for (;;) {
        kill(getpid(), SIGHUP);
        usleep(kPause);
      }
    }).detach();
  }
  void Stop() { Burst(); }
};

// Runs Main in a child process, which exits with Main's status right after
// the application is destroyed; returns the raw wait status and what the
// child wrote to standard error.
std::pair<int, std::string> RunMainInChild(const std::function<int()>& run_main,
                                           const std::string& error_file) {
  const pid_t child = fork();
  if (child == 0) {
    std::FILE* const errors = std::freopen(error_file.c_str(), "w", stderr);
    if (errors == nullptr) _exit(EXIT_FAILURE);
    const int status = run_main();
    std::fflush(stderr);
    _exit(status);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  std::ifstream in(error_file);
  std::stringstream text;
  text << in.rdbuf();
  return {status, text.str()};
}

TEST_F(ModuleChainTest, SignalsWhileTheApplicationEndsLeaveItsStatus) {
  using List = TypeList<Probe<1>, Hangup, Signaller>;
  const std::string errors = dir_ / "stderr";
  // A failed reload: its error line and its code, whatever arrives while the
  // modules stop and are destroyed.
  failAt = "update1";
  Signaller::signals = {SIGHUP};
  const auto [failed, failed_text] = RunMainInChild([this] { return RunMain<List>(); }, errors);
  ASSERT_TRUE(WIFEXITED(failed)) << "ended by signal " << WTERMSIG(failed);
  EXPECT_EQ(WEXITSTATUS(failed), 0x980001 & 0xFF);
  EXPECT_NE(failed_text.find("Error in application main function: E:980001: "), std::string::npos)
      << failed_text;

  // A normal stop followed by a storm of SIGHUP ends with 0 every time.
  failAt.clear();
  Signaller::signals = {SIGTERM};
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    const int status = RunMainInChild([this] { return RunMain<List>(); }, errors).first;
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

TEST_F(ModuleChainTest, MainTurnsFailuresIntoExitStatus) {
  struct Case {
    std::string config;
    std::string failAt;
    std::string failWithStdAt;
    int status;
    std::string err;  // standard error: exact when `exact`, else a part of it
    bool exact;
    std::vector<std::string> calls;
  };
  const std::string good = "<CorvaneConfiguration><Service/></CorvaneConfiguration>";
  const std::string mainError = "Error in application main function: ";
  const std::vector<std::string> built = {"ctor1", "ctorP", "ctorO", "ctor2", "ctorS", "ctor3"};
  const std::vector<std::string> destroyed = {"dtor3", "dtorS", "dtor2", "dtorO", "dtorP", "dtor1"};
  const std::vector<std::string> loaded = {"load1:Service", "load2:Service", "load3:Service"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      // Configuration failures: built, not started, destroyed with the application.
      {"<Other><Service/></Other>", "", "", 0x980019,
       "Can't load configuration file '" + config_ + "'.", false, join({built, destroyed})},
      {"<CorvaneConfiguration/>", "", "", 0x98001B, "No such tag name: Service.", false,
       join({built, destroyed})},
      {good, "load2:Service", "", 0x980001, "Probe failed at load2:Service.", false,
       join({built, {"load1:Service", "load2:Service"}, destroyed})},
      // Start failures stop what started before.
      {good, "start3", "", 0x980001, "Probe failed at start3.", false,
       join({built,
             loaded,
             {"start1", "start2", "startS", "start3", "stop2", "stopO", "stop1"},
             destroyed})},
      // Any other std::exception: -1 and only its text.
      {good, "", "start2", -1, "Probe broke at start2\n", true,
       join({built, loaded, {"start1", "start2", "stopO", "stop1"}, destroyed})},
      {good, "", "load1:Service", -1, "Probe broke at load1:Service\n", true,
       join({built, {"load1:Service"}, destroyed})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    calls.clear();
    failAt = c.failAt;
    failWithStdAt = c.failWithStdAt;
    WriteConfig(c.config);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain(), c.status) << c.config;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.exact) {
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_EQ(err.rfind(mainError, 0), 0u) << err;
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
    EXPECT_EQ(calls, c.calls) << c.config;
  }
}

// Declares an option that has neither a default nor a value.
class NeedsOption : public Module<NeedsOption> {
 public:
  NeedsOption() {
    ProgramOptionsModule::Instance()->AddOption("needed", new Option("an option without default"));
  }
};

TEST_F(ModuleChainTest, OptionWithoutValueFailsBeforeAnyStart) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((RunMain<TypeList<ProgramOptionsModule, NeedsOption, Probe<1>>>()), 0x98001D);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The list of missing options on std::clog, then the one error line.
  const size_t missing = err.find("Could not find options: \n");
  const size_t line = err.find("Error in application main function: ");
  ASSERT_NE(missing, std::string::npos) << err;
  EXPECT_NE(err.find("--needed", missing), std::string::npos) << err;
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_LT(missing, line);
  EXPECT_NE(err.find("Not all options specified.", line), std::string::npos) << err;
  const std::vector<std::string> expected = {"ctor1", "load1:Service", "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, OptionsAnsweredWithoutModules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPart;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Probe\nModule chain probe.\nVersion: 1.2 build 3\n"},
      {{"--version", "foo", "--a", "--a"}, 0, "Version: 1.2 build 3\n"},
      {{"--help"}, 0, "Options: \n\t--config-file: "},
      {{"--usage=1"}, 0, "Options: \n"},
  };
  for (const Case& c : cases) {
    calls.clear();
    WriteConfig("<Broken");  // never read
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunMain(c.args), c.status);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.outPart), std::string::npos) << out;
    EXPECT_TRUE(calls.empty()) << "modules built for " << c.args.front();
  }
}

TEST_F(ModuleChainTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"foo"}, "'foo' wrong style of command line: use only -- style."},
      {{"-x"}, "'-x' wrong style of command line: use only -- style."},
      {{"--"}, "'--' wrong style of command line: use only -- style."},
      {{"--help", "x"}, "'x' wrong style of command line: use only -- style."},
      {{"--a=1", "--a=2"}, "Wrong style of command line: use each parameter only once."},
  };
  for (const Case& c : cases) {
    calls.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain(c.args), 0x980007);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_TRUE(calls.empty()) << "modules built despite a bad command line";
  }
}

TEST_F(ModuleChainTest, ParametersAreNamedUpToTheFirstEquals) {
  struct Case {
    std::vector<std::string> args;
    bool repeated;
  };
  const std::vector<Case> cases = {
      {{"--a=b=c", "--b=c"}, false}, {{"--a=b=c", "--a"}, true},  // the name is "a"
      {{"--=x", "--x"}, false},      {{"--=x", "--=y"}, true},    // the empty name twice
      {{"--ab", "--a"}, false},      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    ProbeApplication application;
    bool repeated = false;
    try {
      application.ProcessParameters(static_cast<int>(argv.size()), argv.data());
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x980007u);
      repeated = true;
    }
    EXPECT_EQ(repeated, c.repeated) << args.back();
  }
}

}  // namespace
}  // namespace Vardent
