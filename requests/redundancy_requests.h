// The state record that metadata servers of one group send each other, and
// the request that carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection_manager/request.h"
#include "requests/reported_states.h"

namespace Vardent::RedundancyTraits {

// One server's state record.
struct Info {
  StateType state = Initial;
  // The master it proposes (itself when Proposed or Master) or follows
  // (Slave); empty in Initial and Disabled.
  std::string master;
  // Its journal's election index: the index its next transaction will
  // carry, but the far flush base while the journal its own far flush began
  // holds no record and no master's term was joined in it.
  uint64_t election_index = 0;
  uint64_t time = 0;       // its monotonic clock (nanoseconds) when sent
  uint64_t roundtrip = 0;  // echo of the receiver's time stamp; 0 for none
  std::string host;        // its own address: numeric address, colon, port
};

// state (uint8), master (string), election index, time, roundtrip
// (uint64 each), host (string) -> nothing. The receiver handles its own errors and
// answers success.
class SendInfo : public BasicRequestT<0x5c7d8833473243d5> {
 public:
  using ServerCallback = std::function<void(const Info&)>;

  SendInfo() = default;
  explicit SendInfo(const ServerCallback& callback);
  explicit SendInfo(Info record) : info(std::move(record)) {}
  void VisitParameters(RequestTaskBase& task) override;

  Info info;
};

}  // namespace Vardent::RedundancyTraits
