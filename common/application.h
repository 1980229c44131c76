// The frame of the service process: command line, configuration, run and exit status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vardent {

namespace Xml {
class Section;
}
class ProgramOptions;

// What the program says of itself; filled by GetApplicationInfo.
struct ApplicationInfo {
  std::string name;
  std::string description;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  // Also the name of the service's section in the configuration file; empty
  // means the root element itself.
  std::string serviceName;
};

// Supplied by the program, beside its module list. Bound to the application
// by ApplicationT, so the framework library itself needs no program.
void GetApplicationInfo(ApplicationInfo& info);

// Exactly one per process, on the main thread. Main blocks signals before any
// other thread exists, reads the application's own options, has the derived
// class create and configure the modules, runs them until a terminating
// signal and turns a failure into one line on standard error and the error's
// code as exit status.
class Application {
 public:
  using InfoSource = void (*)(ApplicationInfo& info);

  explicit Application(InfoSource infoSource);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Flushes std::clog, then std::cout.
  virtual ~Application();

  // Main of the process's single Application.
  static int MainEntry(int argc, char** argv);

  // The whole run; returns the exit status: 0 after a normal stop and after
  // version, usage or help; the code of the Error that ended the run; -1 for
  // any other std::exception. Exceptions of other types pass through.
  // After a failure the started modules are stopped before Main returns.
  // The signals the service waits for stay ignored once Main has returned,
  // so none can end the process with another status while it ends.
  int Main(int argc, char** argv);

  // Name, description and "Version: M.m build B" on standard output.
  void PrintVersion();

  // Reads the configuration file anew and returns the service section.
  // Throws 0x980019 when the root is not "CorvaneConfiguration" and
  // 0x98001B when the service section is missing.
  std::shared_ptr<Xml::Section> GetConfigSection();

  virtual void PrintUsage();
  // Checks that every argument after the program name is "--name[=value]"
  // and that no name repeats (0x980007).
  virtual void ProcessParameters(int argc, char** argv);
  virtual void CreateModules() = 0;
  virtual void LoadModulesConfiguration() = 0;
  virtual void UpdateModulesConfiguration() = 0;
  virtual void StartModules(int /*count*/, char** /*arguments*/) {}
  virtual void StopModules() {}
  // Waits for SIGTERM, SIGINT, SIGQUIT or SIGKILL; reconfigures on SIGHUP.
  virtual void WaitSignals();
  // After each reload that every module took, with the file it came from.
  virtual void ConfigurationReread(const std::string& /*file*/) {}
  virtual void Run(int count, char** arguments);

 private:
  static void DeclareOptions(ProgramOptions& options);

  std::map<std::string, std::string> parameters_;
  ApplicationInfo info_;
  std::string configFile_;
  int32_t exitCode_ = 0;
  // Into the process's argument vector, program name first; not owned.
  std::vector<char*> arguments_;
  InfoSource infoSource_;
};

}  // namespace Vardent
