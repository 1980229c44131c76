// The system logger behind the syslog output.
#include "logging_lib/syslog_output.h"

#include <syslog.h>

namespace LoggingLib {

namespace {

class SystemSyslog final : public SyslogOutput {
 public:
  void Open(const char* identity) override { openlog(identity, LOG_CONS, LOG_USER); }
  void Write(int priority, const std::string& text) override {
    // The text is passed as an argument and not as the format, so a line containing "%d" is logged
    // literally instead of reading an argument that isn't there.
    syslog(priority, "%s", text.c_str());
  }
  void Close() override { closelog(); }
};

}  // namespace

std::shared_ptr<SyslogOutput> MakeSystemSyslog() { return std::make_shared<SystemSyslog>(); }

}  // namespace LoggingLib
