// The module chain: order of construction, configuration, start, stop and destruction.
#include "common/module_chain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/exception.h"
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

// What the probes did, in order, e.g. "ctor1", "load2", "start3", "stop1".
std::vector<std::string> calls;
// The step ("ctor2", "load3", "start2", "update1") that throws.
std::string failAt;

void Record(const std::string& call) {
  calls.push_back(call);
  if (call == failAt) VARDENT_THROW(0x980001, "probe", 1, "Probe", "Probe failed at %1%.", call);
}

template <int N>
class Probe : public Module<Probe<N>> {
 public:
  Probe() { Record("ctor" + std::to_string(N)); }
  ~Probe() override { calls.push_back("dtor" + std::to_string(N)); }
  void LoadConfiguration(Xml::Section const& section) override {
    Record("load" + std::to_string(N) + ":" + section.GetName());
  }
  void UpdateConfiguration(Xml::Section const&) override { Record("update" + std::to_string(N)); }
  void Start() { Record("start" + std::to_string(N)); }
  void Stop() { calls.push_back("stop" + std::to_string(N)); }
};

// A module without Start and Stop: the chain passes over it.
class Passive : public Module<Passive> {
 public:
  Passive() { calls.push_back("ctorP"); }
  ~Passive() override { calls.push_back("dtorP"); }
};

using Modules = TypeList<Probe<1>, Passive, Probe<2>, Probe<3>, NullType>;
using ProbeApplication = ApplicationT<Modules>;

class ModuleChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    failAt.clear();
    dir_ = std::filesystem::temp_directory_path() /
           ("module_chain_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    config_ = (dir_ / "config.xml").string();
    WriteConfig("<CorvaneConfiguration><Service/></CorvaneConfiguration>");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  // Runs Main with the probe configuration; a probe's start may queue signals
  // for this thread, which stay pending until the wait takes them.
  int RunMain(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"probe", "--config-file=" + config_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    int status = 0;
    {
      ProbeApplication application;
      status = Application::MainEntry(static_cast<int>(argv.size()), argv.data());
    }
    EXPECT_EQ(Probe<1>::Instance(), nullptr) << "still published after destruction";
    return status;
  }

  std::filesystem::path dir_;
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
  const std::vector<std::string> expected = {"ctor1",  "ctorP",  "ctor2", "ctor3", "start1",
                                             "start2", "start3", "stop3", "stop2", "stop1",
                                             "dtor3",  "dtor2",  "dtorP", "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, DestroyingRunningModulesStopsThemFirst) {
  {
    ProbeApplication application;
    application.CreateModules();
    application.StartModules(0, nullptr);
    calls.clear();
  }
  const std::vector<std::string> expected = {"stop3", "stop2", "stop1", "dtor3",
                                             "dtor2", "dtorP", "dtor1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, FailedStepsUndoExactlyWhatWasDone) {
  struct Case {
    std::string failAt;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A failing constructor destroys the ones built before it at once.
      {"ctor2", {"ctor1", "ctorP", "ctor2", "dtorP", "dtor1"}},
      // A failed start stops only the modules before it, once each, also
      // when the application is destroyed afterwards.
      {"start3",
       {"ctor1", "ctorP", "ctor2", "ctor3", "start1", "start2", "start3", "stop2", "stop1", "dtor3",
        "dtor2", "dtorP", "dtor1"}},
      {"start1",
       {"ctor1", "ctorP", "ctor2", "ctor3", "start1", "dtor3", "dtor2", "dtorP", "dtor1"}},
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
    }
    EXPECT_EQ(calls, c.expected) << c.failAt;
  }
}

TEST_F(ModuleChainTest, MainRunsUntilTerminatingSignal) {
  // Queued by the last start: the wait takes it at once.
  failAt = "none";
  struct Signaller : Module<Signaller> {
    void Start() { pthread_kill(pthread_self(), SIGTERM); }
  };
  ApplicationT<TypeList<Probe<1>, Signaller>> application;
  std::string arg = "--config-file=" + config_;
  char name[] = "probe";
  char* argv[] = {name, arg.data()};
  EXPECT_EQ(Application::MainEntry(2, argv), 0);
  const std::vector<std::string> expected = {"ctor1", "load1:Service", "start1", "stop1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(ModuleChainTest, SighupReloadsAndFailedReloadEndsTheRun) {
  struct Reloader : Module<Reloader> {
    void Start() {
      pthread_kill(pthread_self(), SIGHUP);
      pthread_kill(pthread_self(), SIGHUP);  // merged: one reload
      pthread_kill(pthread_self(), SIGTERM);
    }
  };
  {
    ApplicationT<TypeList<Probe<1>, Reloader>> application;
    std::string arg = "--config-file=" + config_;
    char name[] = "probe";
    char* argv[] = {name, arg.data()};
    EXPECT_EQ(Application::MainEntry(2, argv), 0);
  }
  const std::vector<std::string> reloaded = {"ctor1",   "load1:Service", "start1",
                                             "update1", "stop1",         "dtor1"};
  EXPECT_EQ(calls, reloaded);

  // A reload that fails ends the run with its code; modules stop in order.
  calls.clear();
  failAt = "update1";
  {
    ApplicationT<TypeList<Probe<1>, Reloader>> application;
    std::string arg = "--config-file=" + config_;
    char name[] = "probe";
    char* argv[] = {name, arg.data()};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Application::MainEntry(2, argv), 0x980001);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Probe failed at update1."),
              std::string::npos);
  }
  const std::vector<std::string> failed = {"ctor1",   "load1:Service", "start1",
                                           "update1", "stop1",         "dtor1"};
  EXPECT_EQ(calls, failed);
}

TEST_F(ModuleChainTest, ConfigurationFailuresStartNothing) {
  struct Case {
    std::string config;  // empty: no file at all
    std::string failAt;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"<Other><Service/></Other>", "", 0x980019, "Can't load configuration file '"},
      {"<CorvaneConfiguration/>", "", 0x98001B, "No such tag name: Service."},
      {"<CorvaneConfiguration><Service/></CorvaneConfiguration>", "load2:Service", 0x980001,
       "Probe failed at load2:Service."},
  };
  for (const Case& c : cases) {
    calls.clear();
    failAt = c.failAt;
    WriteConfig(c.config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain(), c.status) << c.config;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Error in application main function: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    for (const std::string& call : calls) EXPECT_EQ(call.rfind("start", 0), std::string::npos);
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
      {{"--a=1", "--a=2"}, "Wrong style of command line: use each parameter only once."},
  };
  for (const Case& c : cases) {
    calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunMain(c.args), 0x980007);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_TRUE(calls.empty()) << "modules built despite a bad command line";
  }
}

}  // namespace
}  // namespace Vardent
