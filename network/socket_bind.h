// The common start of a listening and a datagram socket: address reuse, non-blocking, bind.
#pragma once

#include <cstdint>

#include "network/end_point.h"
#include "trace/text.h"

namespace Vardent::Network {

// Whether the address may be bound while another socket still holds it.
enum class AddressReuse { kAllowed, kRefused };

// In this order: SO_REUSEADDR when `reuse` allows it, O_NONBLOCK set as the
// only status flag, bind to the end point's stored address and length. A
// failed step throws "System call failed with error: %1%." with code
// 0x9800E3, 0x9800DA or 0x9800DC, naming the caller's file, line and
// function.
void ReuseAndBind(int descriptor, const EndPoint& end_point, AddressReuse reuse,
                  const Trace::Text& file, uint32_t line, const Trace::Text& function);

}  // namespace Vardent::Network
