// The service process's run from command line to exit status.
#include "common/application.h"

#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>

#include "common/console.h"
#include "common/exception.h"
#include "common/program_options.h"
#include "common/scope_guard.h"
#include "common/signal_blocker.h"
#include "common/signal_catcher.h"
#include "common/xmlloader.h"
#include "xml/tree_builder.h"

namespace Vardent {

namespace {

constexpr const char kFile[] = "common/application";

constexpr const char kConfigFileOption[] = "config-file";
constexpr const char kVersionOption[] = "version";
constexpr const char kUsageOption[] = "usage";
constexpr const char kHelpOption[] = "help";

// The signals the service waits for: SIGHUP reloads, the others stop.
constexpr int kServiceSignals[] = {SIGTERM, SIGINT, SIGKILL, SIGQUIT, SIGHUP};

// Run as Main ends, before the old mask returns. The service's signals are
// ignored from then on, so that one arriving while the application object
// and its modules are destroyed, or later until the process exits (a second
// SIGTERM, a burst of SIGHUP), cannot replace the exit status with its
// default action; then every other signal still pending is taken out.
void QuietSignalsForExit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : kServiceSignals) {
    if (signal != SIGKILL) sigaction(signal, &ignore, nullptr);
  }
  const timespec noWait{};
  for (;;) {
    sigset_t pending;
    if (sigpending(&pending) != 0) return;
    if (sigtimedwait(&pending, nullptr, &noWait) <= 0) return;
  }
}

// Written by the constructor before any other thread exists.
std::atomic<Application*> theApplication{nullptr};

}  // namespace

Application::Application(InfoSource infoSource) : infoSource_(infoSource) {
  theApplication.store(this);
}

Application::~Application() {
  std::clog.flush();
  std::cout.flush();
}

int Application::MainEntry(int argc, char** argv) {
  return theApplication.load()->Main(argc, argv);
}

void Application::DeclareOptions(ProgramOptions& options) {
  options.AddOption(kConfigFileOption,
                    new DefaultOption("path to configuration file", Xml::DefaultConfigFile));
  options.AddOption(kVersionOption, new DefaultBoolOption("print version of application", "false"));
  options.AddOption(kUsageOption, new DefaultBoolOption("print usage of application", "false"));
  options.AddOption(kHelpOption, new DefaultBoolOption("print usage of application", "false"));
}

int Application::Main(int argc, char** argv) {
  // Before anything else, so every thread the modules start inherits the mask.
  SignalBlocker blocker;
  // Runs before the blocker restores the mask.
  ScopeGuard quiet(QuietSignalsForExit);
  exitCode_ = 0;
  infoSource_(info_);
  try {
    ProgramOptions options;
    DeclareOptions(options);
    options.ParseCommandLine(argc, argv);
    if (options.GetBool(kVersionOption)) {
      PrintVersion();
      return 0;
    }
    arguments_.assign(argv, argv + argc);
    configFile_ = options.GetString(kConfigFileOption);
    ProcessParameters(argc, argv);
    if (options.GetBool(kUsageOption) || options.GetBool(kHelpOption)) {
      PrintUsage();
      options.PrintOptions(std::cout);
      return 0;
    }

    std::vector<char*> moduleArguments(arguments_);
    CreateModules();
    int count = static_cast<int>(moduleArguments.size());
    ProgramOptionsModule* const moduleOptions = ProgramOptionsModule::Instance();
    if (moduleOptions != nullptr) {
      DeclareOptions(*moduleOptions);
      moduleOptions->ParseCommandLine(count, moduleArguments.data());
    }
    LoadModulesConfiguration();
    moduleArguments.resize(static_cast<size_t>(count));
    if (moduleOptions != nullptr && !moduleOptions->AllSpecified()) {
      moduleOptions->PrintMissing(std::clog);
      VARDENT_THROW(0x98001D, kFile, 104, "Main", "Not all options specified.");
    }
    Run(count, moduleArguments.data());
    return exitCode_;
  } catch (const Error& error) {
    exitCode_ = static_cast<int32_t>(error.GetCode());
    PrintToStderr(Trace::Text(VARDENT_STATIC_TEXT("Error in application main function: %1%.")),
                  error);
  } catch (const std::exception& exception) {
    exitCode_ = -1;
    PrintToStderr(Trace::Text(exception.what()), Trace::Params());
  }
  // An orderly stop while the signals are still blocked; the line above is
  // written by the log, which stops last.
  StopModules();
  return exitCode_;
}

void Application::PrintVersion() {
  PrintToStdout(Trace::Text(VARDENT_STATIC_TEXT("%1%\n%2%\nVersion: %3%.%4% build %5%")),
                Trace::MakeParams(info_.name, info_.description, info_.majorVersion,
                                  info_.minorVersion, info_.buildNumber));
}

std::shared_ptr<Xml::Section> Application::GetConfigSection() {
  std::shared_ptr<Xml::Section> root = Xml::LoadSectionFromFile(configFile_, Xml::RootElementName);
  if (!root) {
    VARDENT_THROW(0x980019, kFile, 129, "GetConfigSection", "Can't load configuration file '%1%'.",
                  configFile_);
  }
  if (info_.serviceName.empty()) return root;
  return (*root)[info_.serviceName];
}

void Application::PrintUsage() {
  if (ProgramOptionsModule* options = ProgramOptionsModule::Instance()) {
    options->PrintOptions(std::cout);
  }
}

void Application::ProcessParameters(int argc, char** argv) {
  constexpr size_t kShortestParameter = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() < kShortestParameter || argument.compare(0, 2, "--") != 0) {
      VARDENT_THROW(0x980007, kFile, 147, "ProcessParameters",
                    "'%1%' wrong style of command line: use only -- style.", argument);
    }
    const size_t equals = argument.find('=', 2);
    std::string name =
        argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    if (!parameters_.emplace(std::move(name), std::move(value)).second) {
      VARDENT_THROW(0x980007, kFile, 155, "ProcessParameters",
                    "Wrong style of command line: use each parameter only once.");
    }
  }
}

void Application::WaitSignals() {
  SignalCatcher catcher;
  for (const int signal : kServiceSignals) catcher.AddSignal(signal);
  for (;;) {
    switch (catcher.Wait()) {
      case SIGINT:
      case SIGQUIT:
      case SIGKILL:
      case SIGTERM:
        return;
      case SIGHUP:
        UpdateModulesConfiguration();
        ConfigurationReread(configFile_);
        break;
      default:
        break;
    }
  }
}

void Application::Run(int count, char** arguments) {
  StartModules(count, arguments);
  WaitSignals();
  StopModules();
}

}  // namespace Vardent
