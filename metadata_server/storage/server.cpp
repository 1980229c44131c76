// The storage-server record: reply application, admission rules, flows.
#include "metadata_server/storage/server.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/xmlloader.h"
#include "logging_lib/log_context.h"

namespace Vardent {

namespace {

// "05" for 1205: the fraction of a utilization in hundredths.
std::string TwoDigits(uint32_t value) {
  // The remainder is below 100, so two digits and the terminator fit. The leading zero matters:
  // 1205 must print as 12.05, not 12.5.
  char text[4];
  std::snprintf(text, sizeof(text), "%02u", static_cast<unsigned>(value % 100));
  return text;
}

// A single chunk is named, while several are only counted, so a large report stays one line in the
// log.
void LogChanges(Server const& server, std::vector<uint64_t> const& ids, bool added) {
  if (ids.empty()) return;
  if (ids.size() == 1) {
    if (added) {
      server.Log(LoggingLib::Info, Trace::Text(VARDENT_STATIC_TEXT("Added chunk 0x%x1%.")), ids[0]);
    } else {
      server.Log(LoggingLib::Info, Trace::Text(VARDENT_STATIC_TEXT("Removed chunk 0x%x1%.")),
                 ids[0]);
    }
  } else if (added) {
    server.Log(LoggingLib::Info, Trace::Text(VARDENT_STATIC_TEXT("Added %1% chunks.")), ids.size());
  } else {
    server.Log(LoggingLib::Info, Trace::Text(VARDENT_STATIC_TEXT("Removed %1% chunks.")),
               ids.size());
  }
}

}  // namespace

// The log context is added before the first message, so that "Created." already carries the
// address.
Server::Server(uint64_t session, std::string const& address)
    : session_(session),
      address_(address),
      state_flow_(std::make_shared<StatisticLib::Flow>("State[%1%]", address)),
      chunks_flow_(std::make_shared<StatisticLib::Flow>("Chunks[%1%]", address)),
      ratio_flow_(std::make_shared<StatisticLib::Flow>("Ratio[%1%]", address)),
      movements_flow_(std::make_shared<StatisticLib::Flow>("Movements[%1%]", address)),
      restorations_flow_(std::make_shared<StatisticLib::Flow>("Restorations[%1%]", address)) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("Server[%1%]")), address));
  VARDENT_LOG(*this, LoggingLib::Event, "Created.");
}

Server::~Server() {
  // The flows are shared objects, so they are set to zero rather than left showing the last values
  // of a server that is gone.
  state_flow_->Set(0);
  ratio_flow_->Set(0);
  chunks_flow_->Set(0);
  movements_flow_->Set(0);
  restorations_flow_->Set(0);
  VARDENT_LOG(*this, LoggingLib::Event, "Destroyed.");
}

// Applies a server's own report. Its counts replace the processing ones and clear the confirmed
// ones, which would otherwise be counted twice; requested stays, as those requests still await
// their completions. With one requested and two confirmed, a report of two gives 1 + 0 + 2 = 3,
// not 5.
void Server::Update(uint64_t id, NodeState state, uint32_t utilization, uint16_t movements,
                    uint16_t restorations) {
  VARDENT_LOG(*this, LoggingLib::Info,
              "Update state: %x1%, utilization: %2%.%3%%, movements: %4%, restorations: %5%.",
              static_cast<uint8_t>(state), utilization / 100, TwoDigits(utilization), movements,
              restorations);
  state_flow_->Set(state);
  ratio_flow_->Set(utilization);
  movements_flow_->Set(movements);
  restorations_flow_->Set(restorations);
  state_ = state;
  utilization_ = utilization;
  session_ = id;
  movements_processing_.store(movements);
  movements_confirmed_.store(0);
  restorations_processing_.store(restorations);
  restorations_confirmed_.store(0);
}

// Trims both lists in place to what really changed, so the caller can go on with them. Holding {1,
// 2}, removed {2, 3} and added {1, 4} become {2} and {4}. Removal runs first, so a chunk in both
// lists ends up held.
void Server::UpdateChunks(std::vector<uint64_t>& added, std::vector<uint64_t>& removed) {
  std::erase_if(removed, [this](uint64_t chunk) { return !chunks_.Erase(chunk); });
  std::erase_if(added, [this](uint64_t chunk) { return !chunks_.Insert(chunk); });
  if (IsEnabled(LoggingLib::Info)) {
    LogChanges(*this, removed, false);
    LogChanges(*this, added, true);
  }
  chunks_flow_->Set(static_cast<int64_t>(chunks_.Size()));
}

void Server::ForEachChunk(ChunkFunction const& fn) const {
  // Ascending: the fragment index then sees neighbouring fragments in turn,
  // which for a million chunks is several times faster than hash order.
  std::vector<uint64_t> ids;
  // The walk uses this copy, so fn may change the chunk set without disturbing the loop.
  ids.reserve(chunks_.Size());
  chunks_.ForEach([&ids](uint64_t chunk) { ids.push_back(chunk); });
  std::sort(ids.begin(), ids.end());
  for (uint64_t chunk : ids) fn(chunk);
}

// Each chunk is still held while fn sees it; the set is emptied only afterwards.
void Server::ReleaseChunks(ChunkFunction const& fn) {
  ForEachChunk(fn);
  chunks_.Clear();
  chunks_flow_->Set(0);
}

void Server::OnMovementsRequested(uint32_t n) { movements_requested_.fetch_add(n); }

// Success moves n from requested to confirmed, failure just drops it. Here n must add up to what
// OnMovementsRequested counted, or requested never returns to zero and CanBalance keeps refusing.
void Server::OnMovementsDone(uint32_t n, bool success) {
  if (success) movements_confirmed_.fetch_add(n);
  movements_requested_.fetch_sub(n);
}

void Server::OnRestorationRequested() { restorations_requested_.fetch_add(1); }

void Server::OnRestorationDone(bool success) {
  // Confirmed rises before requested falls, so a reader in between counts the work twice for a
  // moment instead of missing it, and the limit is not overrun.
  if (success) restorations_confirmed_.fetch_add(1);
  restorations_requested_.fetch_sub(1);
}

Server::Work Server::GetMovements() const {
  return {movements_requested_.load(), movements_confirmed_.load(), movements_processing_.load()};
}

Server::Work Server::GetRestorations() const {
  // Three separate loads, not one snapshot. Reading requested before confirmed matches the order
  // in OnRestorationDone, so work moving between the two is not lost.
  return {restorations_requested_.load(), restorations_confirmed_.load(),
          restorations_processing_.load()};
}

// The state rule comes before force, so force lifts only the limit. Movements under way play no
// part here.
bool Server::CanRestore(bool force) const {
  if (state_ != kNodeUsable) {
    VARDENT_LOG(*this, LoggingLib::Info, "Restoration restricted because server state is %x1%.",
                static_cast<uint8_t>(state_));
    return false;
  }
  if (force) return true;
  const Work work = GetRestorations();
  // Finished work counts until the next Update clears it: with a limit of one, a single confirmed
  // restoration gives 1 < 1 and refuses.
  if (work.requested + work.confirmed + work.processing < restorations_limit_.load()) return true;
  VARDENT_LOG(*this, LoggingLib::Info,
              "Restoration restricted because server already have restorations: requested: %1%, "
              "confirmed: %2%, processing: %3%.",
              work.requested, work.confirmed, work.processing);
  return false;
}

// Stricter than CanRestore: a single movement or restoration at any stage is enough to refuse, and
// there is no limit to configure and no force.
bool Server::CanBalance() const {
  if (state_ != kNodeUsable) {
    VARDENT_LOG(*this, LoggingLib::Info, "Balancing restricted because server state is %x1%.",
                static_cast<uint8_t>(state_));
    return false;
  }
  const Work movements = GetMovements();
  if (movements.requested != 0 || movements.confirmed != 0 || movements.processing != 0) {
    VARDENT_LOG(*this, LoggingLib::Info,
                "Balancing restricted because server already have balancing: requested: %1%, "
                "confirmed: %2%, processing: %3%.",
                movements.requested, movements.confirmed, movements.processing);
    return false;
  }
  const Work restorations = GetRestorations();
  if (restorations.requested != 0 || restorations.confirmed != 0 || restorations.processing != 0) {
    VARDENT_LOG(*this, LoggingLib::Info,
                "Balancing restricted because server have restorations: requested: %1%, "
                "confirmed: %2%, processing: %3%.",
                restorations.requested, restorations.confirmed, restorations.processing);
    return false;
  }
  return true;
}

void Server::LoadConfiguration(Xml::Section const& section) {
  uint64_t limit = 0;
  Xml::Parameter<uint64_t>("RestorationsPerServerLimit", &limit).Do(section);
  // Takes effect at the next CanRestore; restorations already counted stay, even above a lowered
  // limit.
  restorations_limit_.store(limit);
}

}  // namespace Vardent
