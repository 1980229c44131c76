// Where the syslog output's lines go: the system logger, or a stand-in.
#pragma once

#include <memory>
#include <string>

namespace LoggingLib {

// The log writer opens it at start, writes every passing line from its own
// thread and closes it at stop.
class SyslogOutput {
 public:
  // `identity` stays alive until Close.
  virtual void Open(const char* identity) = 0;
  // One line at a syslog priority (no facility bits).
  virtual void Write(int priority, const std::string& text) = 0;
  virtual void Close() = 0;
  virtual ~SyslogOutput() = default;
};

// openlog(identity, LOG_CONS, LOG_USER), syslog(priority, "%s", text), closelog.
std::shared_ptr<SyslogOutput> MakeSystemSyslog();

}  // namespace LoggingLib
