// The process-wide set-up of the TLS library.
#pragma once

namespace Vardent::Ssl {

// Loads the library's algorithms and error texts, once per process, before
// the first context is built. Concurrent first callers wait until it is done;
// later calls do nothing. The library locks its own tables, so no callbacks
// are installed. Throws std::system_error when the once-only guard fails.
void InitOpenSsl();

}  // namespace Vardent::Ssl
