// The metadata server executable run in a child process, in a folder of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vardent::Tools {

// Starts `binary` with `args` in `folder`, its standard output and error in
// the files "out" and "err" there; a child left running is killed with the
// object.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const std::string& folder,
                 const std::vector<std::string>& args);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Whether the child accepts connections on the loopback port before
  // `patience` runs out; false at once when it ended.
  bool WaitListening(uint16_t port, std::chrono::milliseconds patience);
  // Whether the child's standard output holds `text` before `patience` runs out.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds patience);
  void Signal(int signal);
  // The exit status, -1000 - signal when a signal ended it, or -2000 when
  // the child still ran after `patience` (it is killed then).
  int Wait(std::chrono::milliseconds patience);
  // SIGKILL, then the wait.
  void Kill();
  bool Running() const { return pid_ > 0; }

  std::string Out() const;
  std::string Err() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace Vardent::Tools
