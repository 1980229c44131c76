// Address reuse, non-blocking mode and bind.
#include "network/socket_bind.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "common/exception.h"

namespace Vardent::Network {

// The descriptor stays the caller's: a throw leaves it open, with the steps before the failed one
// already applied.
void ReuseAndBind(int descriptor, const EndPoint& end_point, AddressReuse reuse,
                  const Trace::Text& file, uint32_t line, const Trace::Text& function) {
  const int on = 1;
  // Has to precede bind, because bind is what checks the address for conflicts; a later change
  // would not help.
  if (reuse == AddressReuse::kAllowed &&
      setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    ThrowApiFail<0x9800E3>(line, file, function);
  }
  if (fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) ThrowApiFail<0x9800DA>(line, file, function);
  if (bind(descriptor, end_point.GetData(), end_point.GetLength()) != 0) {
    ThrowApiFail<0x9800DC>(line, file, function);
  }
}

}  // namespace Vardent::Network
