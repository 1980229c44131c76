// The base of the namespace-change requests: index and time travel first.
#pragma once

#include <cstdint>

#include "connection_manager/request.h"

namespace Vardent::MdsRequests {

template <uint64_t N>
class TransactionRequest : public BasicRequestT<N> {
 public:
  // The transaction's index and its time (microseconds since 1970-01-01 UTC).
  virtual uint64_t& IndexRef() = 0;
  virtual uint64_t& TimeRef() = 0;
};

}  // namespace Vardent::MdsRequests
