// The servers monitor's data balancing: one pass moves chunks from the most
// to the least loaded storage servers, or off decommissioning ones.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/clock.h"
#include "common/exception.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/fragment_ids.h"
#include "requests/ss_requests.h"

namespace Vardent {

namespace {

// A pass starts in BalanceData, where ComputeUtilization turns the reported utilizations into a
// band between lower_limit_ and upper_limit_. Servers outside the band by more than a margin
// become receivers or sources, unless a decommissioning server changes the rule for the whole
// pass. FillReceiver and MoveChunks then send the move requests, and the chunks asked for are
// weighed against those still to move to get the delay returned. Replies come later through
// OnMoveChunksDone, which takes the database lock itself, whereas BalanceData takes none.
constexpr int64_t kMinimumWait = 1'000'000;  // no pass comes back sooner
// The division is integral: a maximum of 8000 gives a margin of 20, and one below 400 gives no
// margin.
constexpr uint32_t kMarginDivisor = 400;     // a quarter of a percent of the maximum

// Clamps before the cast because converting a double outside the uint32_t range is undefined. A
// negative limit becomes 0.
uint32_t ToUtilization(double value) {
  return static_cast<uint32_t>(
      std::clamp(value, 0.0, double{std::numeric_limits<uint32_t>::max()}));
}

}  // namespace

// Walks the source's chunks from `start`, wrapping round, and stops as soon as n are chosen. The
// caller passes one `reserved` set for all sources of a receiver, so a fragment chosen from one
// source is passed over in the next.
std::vector<uint64_t> Server::SelectChunksToMove(Server const& source, Server const& receiver,
                                                 uint32_t n, std::unordered_set<uint64_t>& reserved,
                                                 uint64_t start) {
  std::vector<uint64_t> chosen;
  // With n at 0 the decrement below would wrap to 4294967295 and let nearly the whole source
  // through.
  if (source.GetChunksCount() == 0 || n == 0) return chosen;
  source.chunks_.ForEachFrom(start, [&](uint64_t chunk) {
    const uint64_t fragment = GetChunkFragmentId(chunk);
    // The order matters: a fragment the receiver holds must not enter `reserved`, whose size
    // FillReceiver returns as the number of chunks chosen.
    if (receiver.HoldsFragment(chunk) || !reserved.insert(fragment).second) return true;
    chosen.push_back(chunk);
    return --n > 0;
  });
  return chosen;
}

// Sensitivity narrows the band from the extremes towards the average. For 1000, 2000 and 6000 at
// 0.5 the average is 3000, the upper limit 6000 - 1500 = 4500 and the lower 1000 + 1000 = 2000.
void ServersMonitor::ComputeUtilization(double const& sensitivity) {
  uint64_t sum = 0;
  uint64_t counted = 0;
  uint32_t maximum = 0;
  uint32_t minimum = std::numeric_limits<uint32_t>::max();
  for (auto const& [id, server] : servers_) {
    if (server->GetState() == kNodeNotReported) continue;
    const uint32_t utilization = server->GetUtilization();
    sum += utilization;
    ++counted;
    maximum = std::max(maximum, utilization);
    minimum = std::min(minimum, utilization);
  }
  // Without this the start value 4294967295 would be published as the minimum.
  if (counted == 0) minimum = 0;
  const uint32_t average = counted == 0 ? 0 : static_cast<uint32_t>(sum / counted);
  average_utilization_ = average;
  maximum_utilization_ = maximum;
  minimum_utilization_ = minimum;
  // The differences are unsigned but cannot wrap, since the truncated average lies between minimum
  // and maximum.
  upper_limit_ = ToUtilization(maximum - std::round((maximum - average) * sensitivity));
  lower_limit_ = ToUtilization(minimum + std::round((average - minimum) * sensitivity));
  VARDENT_LOG(*this, LoggingLib::Info,
              "Utilization ratios: average=%1%; min=%2%; max=%3%; lower limit=%4%; upper limit=%5%",
              average, minimum, maximum, lower_limit_, upper_limit_);
  average_ratio_flow_.Set(average);
  minimum_ratio_flow_.Set(minimum);
  maximum_ratio_flow_.Set(maximum);
}

// Estimates how many chunks bring a server back to the nearer limit, taking utilization as
// proportional to chunks. At 1000 with 5 chunks and a lower limit of 2500 it is ceil(1.5 * 5) = 8;
// inside the band it is 0.
int64_t ServersMonitor::ChunksToMove(Server const& server) const {
  const double utilization = server.GetUtilization();
  const double chunks = static_cast<double>(server.GetChunksCount());
  double wanted = 0;
  if (server.GetUtilization() < lower_limit_) {
    // An empty server's share cannot be told from its chunks.
    if (server.GetUtilization() != 0) wanted = std::ceil((lower_limit_ / utilization - 1) * chunks);
  } else if (server.GetUtilization() > upper_limit_) {
    // Utilization exceeds an unsigned limit here, so the divisor is not 0.
    wanted = std::ceil((1 - upper_limit_ / utilization) * chunks);
  }
  // 2^63 itself is the first double beyond the int64 range.
  constexpr double kBeyond = 9223372036854775808.0;
  if (!(wanted > 0)) return 0;
  if (wanted >= kBeyond) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(wanted);
}

// Returns the wait before the next pass in the ticks of latency_, at least kMinimumWait. Early
// returns use the plain latency, as there is no progress to judge.
int64_t ServersMonitor::BalanceData() {
  balanced_.fetch_add(1);
  const auto [sensitivity, movements] = GetBalancerSettings();
  // Runs before the check for an empty table, so that limits and ratio flows go to 0 when no
  // server is left.
  ComputeUtilization(sensitivity);
  const int64_t latency = latency_.Get().count();
  const int64_t idle = std::max(latency, kMinimumWait);
  if (servers_.empty()) {
    VARDENT_LOG(*this, LoggingLib::Raredump, "No storage servers registered.");
    return idle;
  }

  // One decommissioning server switches the whole pass: usable servers receive whatever their
  // load, and overloaded ones give nothing until a later pass.
  const bool decommissioning = std::any_of(servers_.begin(), servers_.end(), [](auto const& entry) {
    return entry.second->GetState() == kNodeDecommissioning;
  });
  std::vector<Server*> sources;
  std::vector<Servers::value_type*> receivers;
  // 64 bits wide, as is the utilization below, so that adding the margin near 2^32 does not wrap
  // and make the fullest server look empty.
  const uint64_t margin = maximum_utilization_ / kMarginDivisor;
  for (auto& entry : servers_) {
    Server* const server = entry.second.get();
    const NodeState state = server->GetState();
    const uint64_t utilization = server->GetUtilization();
    if (decommissioning) {
      if (state == kNodeUsable) receivers.push_back(&entry);
      if (state == kNodeDecommissioning) sources.push_back(server);
      continue;
    }
    if (state == kNodeUsable && utilization + margin < lower_limit_) receivers.push_back(&entry);
    if (state != kNodeNotReported && utilization > upper_limit_ + margin) {
      sources.push_back(server);
    }
  }
  const auto total = static_cast<int64_t>(servers_.size());
  const auto low = static_cast<int64_t>(receivers.size());
  const auto high = static_cast<int64_t>(sources.size());
  low_loaded_flow_.Set(low);
  high_loaded_flow_.Set(high);
  // Counts the rest, including servers that have not reported.
  normal_loaded_flow_.Set(total - low - high);
  if (decommissioning) {
    VARDENT_LOG(*this, LoggingLib::Info,
                "Data balancing. Total servers: %1%; decommissioning: %2%; receivers: %3%.",
                static_cast<uint64_t>(total), static_cast<uint64_t>(high),
                static_cast<uint64_t>(low));
  } else {
    VARDENT_LOG(*this, LoggingLib::Info,
                "Data balancing. Total servers: %1%; high loaded: %2%; low loaded: %3%.",
                static_cast<uint64_t>(total), static_cast<uint64_t>(high),
                static_cast<uint64_t>(low));
  }
  if (sources.empty() || receivers.empty()) return idle;

  uint64_t moving = 0;
  for (auto* const receiver : receivers) moving += FillReceiver(sources, *receiver, movements);
  // Receivers that were skipped as busy count in the divisor, which lowers x and so shortens the
  // wait.
  const uint64_t x = moving / receivers.size();
  uint64_t y = 0;
  // A decommissioning server has to give away everything, so its whole chunk count is what
  // remains.
  if (decommissioning) {
    for (Server const* source : sources) y += source->GetChunksCount();
    y /= sources.size();
  } else {
    // Saturating, each term below 2^63.
    int64_t sum = 0;
    for (auto const* receiver : receivers) sum = AddSaturated(sum, ChunksToMove(*receiver->second));
    for (Server const* source : sources) sum = AddSaturated(sum, ChunksToMove(*source));
    y = static_cast<uint64_t>(sum) / (receivers.size() + sources.size());
  }
  VARDENT_LOG(*this, LoggingLib::Info,
              "Data balancing. %1% chunks are moving and %2% chunks are going to move.", x, y);
  int64_t wait = latency;
  // Little is left compared with what was just requested, so the next pass can wait twice as long.
  // This includes x and y both 0.
  if (y <= x) {
    wait = AddSaturated(latency, latency);
  } else if (y > 2 * x) {
    // x / (y - x) < 1 here, so the quotient stays below the latency.
    const auto share =
        static_cast<int64_t>(static_cast<__int128>(x) * latency / static_cast<__int128>(y - x));
    // With a latency of 600, x = 2 and y = 5 give 2 * 600 / 3 = 400, while x = 1 gives 150, raised
    // to 300.
    wait = std::max(latency / 2, share);
  }
  return std::max(wait, kMinimumWait);
}

// Splits `movements` evenly over the sources, which must not be empty. Ten over three sources is 3
// each; with more sources than movements each still gives 1, so the total can exceed `movements`.
uint64_t ServersMonitor::FillReceiver(std::vector<Server*> const& sources,
                                      Servers::value_type& receiver, uint32_t movements) {
  if (!receiver.second->CanBalance()) return 0;
  std::unordered_set<uint64_t> reserved;
  const auto limit = std::max<uint32_t>(static_cast<uint32_t>(movements / sources.size()), 1);
  for (Server* const source : sources) MoveChunks(*source, receiver, limit, reserved);
  return reserved.size();
}

void ServersMonitor::MoveChunks(Server& source, Servers::value_type& receiver_entry, uint32_t limit,
                                std::unordered_set<uint64_t>& reserved) {
  Server& receiver = *receiver_entry.second;
  VARDENT_LOG(*this, LoggingLib::Info,
              "Try to move %7% chunks from server %1% (chunks: %3%, loaded: %4%) to server %2% "
              "(chunks: %5%, loaded: %6%).",
              source.GetAddress(), receiver.GetAddress(), source.GetChunksCount(),
              source.GetUtilization(), receiver.GetChunksCount(), receiver.GetUtilization(), limit);
  // A random start keeps successive passes from offering the same chunks first.
  const uint64_t start = (static_cast<uint64_t>(random_()) << 32) ^ random_();
  const std::vector<uint64_t> chunks =
      Server::SelectChunksToMove(source, receiver, limit, reserved, start);
  if (chunks.empty()) {
    VARDENT_LOG(*this, LoggingLib::Warning, "Can't move chunks from server %1% to server %2%.",
                source.GetAddress(), receiver.GetAddress());
    return;
  }
  const auto count = static_cast<uint32_t>(chunks.size());
  try {
    Database* const database = Database::Instance();
    if (database == nullptr) return;
    // The source's copies go to the garbage heap at once; it deletes one
    // only after its delay, and keeps one whose slot the source still holds
    // then, as after a move that failed.
    database->DropChunks(chunks, &source);
    // The callback holds the receiver's id instead of a pointer, because the server may be removed
    // before the reply comes.
    database->SendStorageRequest(
        receiver.GetAddress(),
        std::make_shared<SsRequests::MoveChunks>(source.GetAddress(), chunks),
        [this, id = receiver_entry.first, count](Error const& error) {
          OnMoveChunksDone(id, count, error);
        });
    // Reached only if the send did not throw, so a request that failed to go out does not leave
    // the receiver waiting.
    receiver.OnMovementsRequested(count);
    VARDENT_LOG(*this, LoggingLib::Info, "Sent request for moving %1% chunks from %2% to %3%.",
                count, source.GetAddress(), receiver.GetAddress());
  } catch (Error const& error) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Error on sending chunk move request: %1%.", error);
  }
}

// Settles the count that MoveChunks put on the receiver, for success and failure alike. A receiver
// that has gone is ignored.
void ServersMonitor::OnMoveChunksDone(uint64_t id, uint32_t count, Error const& error) {
  if (error.GetCode() != 0) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Failed to move %1% chunks. Error: %2%", count, error);
  } else {
    VARDENT_LOG(*this, LoggingLib::Debug, "Server confirmed moving of %1% chunks.", count);
  }
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  auto const entry = servers_.find(id);
  if (entry != servers_.end()) entry->second->OnMovementsDone(count, error.GetCode() == 0);
}

}  // namespace Vardent
