// Statistic filters: building the tree and each kind's routing, matching and dump.
#include "statistics/filters.h"

#include <utility>

#include "statistics/log_filter.h"
#include "xml/section.h"

namespace StatisticLib::Filters {

namespace {

// One dump line; std::to_string never groups digits, whatever the locale.
void WriteLine(std::ostream& out, std::string const& name, std::string const& value) {
  // The two extra characters reserved are the '=' and the newline.
  std::string line;
  line.reserve(name.size() + value.size() + 2);
  line.append(name).append(1, '=').append(value).append(1, '\n');
  out << line;
}

}  // namespace

// Composite kinds recurse: the constructors of Chain, Split and Select call MakeFilter again for
// their nested elements, so one call builds a whole subtree.
std::shared_ptr<Filter> MakeFilter(Vardent::Xml::Section const& element) {
  std::string const& tag = element.GetName();
  if (tag == "Chain") return std::make_shared<Chain>(element);
  if (tag == "Split") return std::make_shared<Split>(element);
  if (tag == "Select") return std::make_shared<Select>(element);
  // Only the presence of a Reset child counts; its content is not read.
  if (tag == "Last") return std::make_shared<Last>(element.FindChild("Reset") != nullptr);
  if (tag == "Delta") return std::make_shared<Delta>();
  if (tag == "Average") return std::make_shared<Average>();
  if (tag == "Equal") return std::make_shared<Equal>(element.GetText());
  if (tag == "Contains") return std::make_shared<Contains>(element.GetText());
  if (tag == "NotEqual") return std::make_shared<NotEqual>(element.GetText());
  if (tag == "NotContains") return std::make_shared<NotContains>(element.GetText());
  if (tag == "Rename") return std::make_shared<Rename>(element.GetText());
  if (tag == "Log") return std::make_shared<Log>(element.GetText());
  // Collection::Add drops this null, while Select::SetBranch stores it and so empties the branch.
  return nullptr;
}

Collection::Collection(Vardent::Xml::Section const& element) {
  element.ForEachChild([this](Vardent::Xml::Section const& child) { Add(MakeFilter(child)); });
}

void Collection::Add(std::shared_ptr<Filter> const& child) {
  // Dropping null here is what lets the loops over children_ call each child without a check.
  if (child) children_.push_back(child);
}

void Collection::Dump(std::ostream& out) const {
  for (auto const& child : children_) child->Dump(out);
}

void Collection::Commit() {
  for (auto const& child : children_) child->Commit();
}

std::unique_ptr<Ticket> Chain::Process(std::unique_ptr<Ticket>& ticket) {
  // Without this case the loop would not run and the empty `passed` would be returned, losing the
  // ticket.
  if (children_.empty()) return std::move(ticket);
  // What the previous child gave; the first child works on the caller's ticket.
  std::unique_ptr<Ticket> passed;
  // A pointer, because only the first child may see the caller's own ticket; after that it points
  // at `passed`, whose content is replaced on each turn.
  std::unique_ptr<Ticket>* input = &ticket;
  for (auto const& child : children_) {
    // The result needs its own variable, since the child may still be using `passed` through the
    // reference. A Rename leaves its input there, and the assignment below then frees it.
    std::unique_ptr<Ticket> output = child->Process(*input);
    if (!output) return nullptr;
    passed = std::move(output);
    input = &passed;
  }
  return passed;
}

bool Chain::Match(std::string& name) const {
  for (auto const& child : children_) {
    // Renames already made stay in `name` on failure: Rename X followed by Equal B turns "B" into
    // "X" and returns false.
    if (!child->Match(name)) return false;
  }
  return true;
}

std::unique_ptr<Ticket> Split::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  for (auto const& child : children_) {
    std::unique_ptr<Ticket> copy = ticket->Clone();
    // The child may move its copy out, and its result is dropped. What remains of the call is what
    // accumulators below the child have recorded.
    child->Process(copy);
  }
  return std::move(ticket);
}

bool Split::Match(std::string& name) const {
  std::string shared = name;
  for (auto const& child : children_) {
    if (child->Match(shared)) return true;
  }
  return false;
}

Select::Select(Vardent::Xml::Section const& element) {
  element.ForEachChild([this](Vardent::Xml::Section const& child) { SetBranch(child); });
}

void Select::SetBranch(Vardent::Xml::Section const& element) {
  std::string const& tag = element.GetName();
  // Points at the member to set, so the single-child rule below is written once for all three
  // branches.
  std::shared_ptr<Filter>* branch = nullptr;
  if (tag == "If") {
    branch = &if_;
  } else if (tag == "Then") {
    branch = &then_;
  } else if (tag == "Else") {
    branch = &else_;
  } else {
    return;
  }
  if (std::shared_ptr<Vardent::Xml::Section> const only = element.GetSingleChild()) {
    *branch = MakeFilter(*only);
  }
}

std::unique_ptr<Ticket> Select::Process(std::unique_ptr<Ticket>& ticket) {
  if (!if_ || !ticket) return nullptr;
  std::unique_ptr<Ticket> chosen = if_->Process(ticket);
  // `chosen` is owned here, so whatever the Then leaves in it is freed on return. Without a Then
  // the If's output is dropped.
  if (chosen) return then_ ? then_->Process(chosen) : nullptr;
  // The ticket is tested again because the If may have moved it out. With If Equal A, a ticket
  // named B is still here and goes to the Else.
  if (ticket && else_) return else_->Process(ticket);
  return nullptr;
}

bool Select::Match(std::string& name) const {
  if (!if_) return false;
  // The If works on the caller's string, so its rename reaches the branch: If Rename R with Then
  // Equal R matches "A" and leaves "R".
  std::shared_ptr<Filter> const& branch = if_->Match(name) ? then_ : else_;
  return branch && branch->Match(name);
}

void Select::Dump(std::ostream& out) const {
  if (then_) then_->Dump(out);
  if (else_) else_->Dump(out);
}

void Select::Commit() {
  if (then_) then_->Commit();
  if (else_) else_->Commit();
}

std::unique_ptr<Ticket> Checker::Process(std::unique_ptr<Ticket>& ticket) {
  // A refused ticket is not touched, which is how Select can still hand it to the Else.
  if (ticket && Test(ticket->GetName())) return std::move(ticket);
  return nullptr;
}

std::unique_ptr<Ticket> Rename::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  return ticket->Clone(text_);
}

bool Rename::Match(std::string& name) const {
  name = text_;
  return true;
}

std::unique_ptr<Ticket> Last::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  // A name seen for the first time starts at 0, so a '+' ticket of 2 gives 2. GetValue updates the
  // stored number in place.
  ticket->GetValue(values_[ticket->GetName()]);
  return std::move(ticket);
}

void Last::Dump(std::ostream& out) const {
  for (auto const& [name, value] : values_) WriteLine(out, name, std::to_string(value));
}

void Last::Commit() {
  for (auto it = values_.begin(); it != values_.end();) {
    // The zero test must come before the reset. With Reset, 10 is written, becomes 0 here and is
    // kept; the next dump writes 0, and only the commit after that erases it.
    if (it->second == 0) {
      it = values_.erase(it);
      continue;
    }
    if (reset_) it->second = 0;
    ++it;
  }
}

std::unique_ptr<Ticket> Delta::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  ticket->GetValue(entries_[ticket->GetName()].current);
  return std::move(ticket);
}

void Delta::Dump(std::ostream& out) const {
  for (auto const& [name, entry] : entries_) {
    // A plain signed subtraction would be undefined when the difference leaves the int64_t range.
    WriteLine(out, name, std::to_string(WrappingSubtract(entry.current, entry.previous)));
  }
}

void Delta::Commit() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it->second.previous = it->second.current;
    // Forgetting a zero loses nothing: a returning name starts with previous 0, the value it had.
    // A non-zero value stays even when unchanged, so it goes on writing 0.
    if (it->second.current == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<Ticket> Average::Process(std::unique_ptr<Ticket>& ticket) {
  if (!ticket) return nullptr;
  Entry& entry = entries_[ticket->GetName()];
  ticket->GetValue(entry.current);
  ++entry.count;  // unsigned: wraps
  // Adds the value after the ticket was applied, not the ticket's amount: two '+' tickets of 1
  // from zero give 1 and 2, so the sum is 3 and the count 2.
  entry.sum = WrappingAdd(entry.sum, entry.current);
  return std::move(ticket);
}

void Average::Dump(std::ostream& out) const {
  for (auto const& [name, entry] : entries_) {
    WriteLine(out, name, std::to_string(entry.sum) + "/" + std::to_string(entry.count));
  }
}

void Average::Commit() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Tested before the counters are cleared, so a name used in this period survives to write
    // "0/0" once. `current` is kept, and later '+' tickets build on it.
    if (it->second.count == 0) {
      it = entries_.erase(it);
      continue;
    }
    it->second.sum = 0;
    it->second.count = 0;
    ++it;
  }
}

}  // namespace StatisticLib::Filters
