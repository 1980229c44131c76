// The module that raises the process's open-files limit at start, and the
// limit in force.
#pragma once

#include <cstdint>

#include "common/module.h"

namespace Vardent {

// The soft open-files limit in force, which "MaxFiles" raised at start; 0
// when unlimited or unreadable. What the server sizes its descriptor reserve
// and its storage-server bounds from.
uint64_t OpenFilesLimit();

// Second in the module chain, so the raised limit applies to every socket
// and file that later modules open.
class ProcessLimits : public Module<ProcessLimits> {
 public:
  // Reads the optional "MaxFiles" child; absent keeps the current value.
  void LoadConfiguration(Xml::Section const& section) override;

  // Sets both the soft and the hard open-files limit to "MaxFiles" when the
  // soft limit is lower; never lowers it, and 0 leaves it alone. Throws
  // 0x980898 when the limits cannot be read or set. A changed "MaxFiles"
  // takes effect at the next start of the service.
  void Start();
  void Stop() {}

 private:
  uint32_t maxFiles_ = 0;  // 0: leave the limit alone
};

}  // namespace Vardent
