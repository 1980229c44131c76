// The network layer's system-error cause.
#include "network/socket_error.h"

namespace Vardent::Network {

PosixError MakePosixError(int error_number) {
  return VARDENT_POSIX_ERROR(error_number, "network/socket_error", 10, "MakePosixError");
}

}  // namespace Vardent::Network
