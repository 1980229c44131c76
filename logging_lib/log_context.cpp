// Joining, writing and searching contexts.
#include "logging_lib/log_context.h"

#include <cstring>

namespace LoggingLib {

namespace {

// A null text is the empty text.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies the pointers, not the contexts, and leaves both inputs as they were, so sets already
// shared with queued messages stay valid.
LogContextSet::Members Concatenate(const LogContextSet::Members& first,
                                   const LogContextSet::Members& second) {
  LogContextSet::Members members;
  members.reserve(first.size() + second.size());
  members.insert(members.end(), first.begin(), first.end());
  members.insert(members.end(), second.begin(), second.end());
  return members;
}

}  // namespace

// A single context gives the set {this, other}. A set comes first and this context goes to its
// end: C joined with {A, B} gives A, B, C. A null `other` fails both casts and falls through to
// the last return.
std::shared_ptr<const LogContextBase> LogContext::Join(
    const std::shared_ptr<const LogContextBase>& other) const {
  if (dynamic_cast<const LogContext*>(other.get()) != nullptr) {
    return std::make_shared<const LogContextSet>(shared_from_this(), other);
  }
  if (const auto* set = dynamic_cast<const LogContextSet*>(other.get())) {
    return set->Join(shared_from_this());
  }
  return shared_from_this();
}

// The qualification is needed: a plain Write here would call this method again without end.
void LogContext::Write(LogRecordBase* record) const { LogEntry::Write(record); }

bool LogContext::Contains(const char* text) const {
  // strstr must not get a null pointer, hence OrEmpty on both sides. An empty `text` is found in
  // every label.
  return std::strstr(OrEmpty(GetText().Get()), OrEmpty(text)) != nullptr;
}

LogContextSet::LogContextSet(std::shared_ptr<const LogContextBase> first,
                             std::shared_ptr<const LogContextBase> second)
    : members_{std::move(first), std::move(second)} {}

LogContextSet::LogContextSet(const Members& members, std::shared_ptr<const LogContextBase> further)
    : members_(Concatenate(members, Members{std::move(further)})) {}

LogContextSet::LogContextSet(const Members& first, const Members& second)
    : members_(Concatenate(first, second)) {}

// Another set is merged member by member, not nested: {A, B} with {C, D} gives A, B, C, D. Unlike
// LogContext::Join, this needs a shared_ptr owner only for the last return.
std::shared_ptr<const LogContextBase> LogContextSet::Join(
    const std::shared_ptr<const LogContextBase>& other) const {
  if (dynamic_cast<const LogContext*>(other.get()) != nullptr) {
    return std::make_shared<const LogContextSet>(members_, other);
  }
  if (const auto* set = dynamic_cast<const LogContextSet*>(other.get())) {
    return std::make_shared<const LogContextSet>(members_, set->members_);
  }
  return shared_from_this();
}

void LogContextSet::Write(LogRecordBase* record) const {
  for (const auto& member : members_) member->Write(record);
}

bool LogContextSet::Contains(const char* text) const {
  // Each label is searched by itself, so a text running from one label into the next is not found.
  for (const auto& member : members_) {
    if (member->Contains(text)) return true;
  }
  return false;
}

}  // namespace LoggingLib
