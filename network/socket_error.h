// The system-error cause that the network layer nests in its failures.
#pragma once

#include "common/exception.h"

namespace Vardent::Network {

// The PosixError of `error_number` (errno saved right after the call, or a
// socket's pending error), naming this layer as its source.
PosixError MakePosixError(int error_number);

}  // namespace Vardent::Network
