// Statistic filters: the tree that routes tickets, keeps values by name and writes the dump.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "statistics/ticket.h"

namespace Vardent::Xml {
class Section;
}

namespace StatisticLib::Filters {

// A tree of filters is built once from the "Filter" element and then used by
// two kinds of threads: the statistics thread alone calls Process, Dump and
// Commit, which touch the accumulators; publishers call Match at any time,
// which reads only what the configuration set and so needs no lock.
//
// A dump is two steps so that a dump file that could not be written costs no
// data: Dump writes the lines of the period without changing anything, and
// Commit, called only once those lines reached the file, starts the next
// period (erases settled entries, resets sums).
class Filter {
 public:
  Filter() = default;
  Filter(Filter const&) = delete;
  Filter& operator=(Filter const&) = delete;

  // Returns the ticket that goes on, possibly none. A filter either moves the
  // ticket out of `ticket` or leaves it there; what is left there belongs to
  // the caller. An empty ticket gives nothing.
  virtual std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) = 0;
  // Whether a ticket of this name would be accepted; a filter may rename
  // `name` for the filters after it.
  virtual bool Match(std::string& /*name*/) const { return true; }
  virtual void Dump(std::ostream& /*out*/) const {}
  virtual ~Filter() = default;
  virtual void Commit() {}
};

// The filter the element's tag names ("Chain", "Split", "Select", "Last",
// "Delta", "Average", "Equal", "Contains", "NotEqual", "NotContains",
// "Rename", "Log"; case matters), or null for any other tag.
std::shared_ptr<Filter> MakeFilter(Vardent::Xml::Section const& element);

// Children in document order, never null.
class Collection : public Filter {
 public:
  // From every child element that names a filter; the others are skipped.
  explicit Collection(Vardent::Xml::Section const& element);
  Collection() = default;

  // Ignores a null filter.
  void Add(std::shared_ptr<Filter> const& child);

  void Dump(std::ostream& out) const override;
  void Commit() override;

 protected:
  std::vector<std::shared_ptr<Filter>> children_;
};

// Children in sequence: each one's output is the next one's input, and the
// first that gives nothing ends the walk. Matches when all children do, on
// the caller's own string, so a Rename renames for the children after it.
// Without children it passes every ticket and matches every name.
class Chain final : public Collection {
 public:
  using Collection::Collection;

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  bool Match(std::string& name) const override;
};

// Every child gets its own copy of the ticket; the ticket itself goes on
// unchanged. Matches when some child does, asked in order on one shared copy
// of the name (a Rename renames it for the later children); the caller's
// string stays as it was. Without children it matches no name.
class Split final : public Collection {
 public:
  using Collection::Collection;

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  bool Match(std::string& name) const override;
};

// What the If gives goes to the Then; a ticket the If leaves in place goes
// to the Else. A missing branch passes nothing and matches nothing; without
// an If nothing is decided, so nothing passes and no name matches.
class Select final : public Filter {
 public:
  // From the element's "If", "Then" and "Else" children.
  explicit Select(Vardent::Xml::Section const& element);

  // An "If", "Then" or "Else" holding exactly one element sets that branch
  // (empty when the element names no filter), replacing an earlier one; with
  // no element or several it leaves the branch as it was. Other tags are
  // ignored.
  void SetBranch(Vardent::Xml::Section const& element);

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  bool Match(std::string& name) const override;
  // The Then's lines, then the Else's.
  void Dump(std::ostream& out) const override;
  void Commit() override;

 private:
  std::shared_ptr<Filter> if_;
  std::shared_ptr<Filter> then_;
  std::shared_ptr<Filter> else_;
};

// A filter whose operand is its element's text.
class Text : public Filter {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {}

 protected:
  std::string const text_;
};

// Passes a ticket, and matches a name, when Test holds for the name; a
// ticket it refuses stays with the caller.
class Checker : public Text {
 public:
  using Text::Text;

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  bool Match(std::string& name) const override { return Test(name); }
  virtual bool Test(std::string const& name) const = 0;
};

// The name is the text, byte for byte.
class Equal final : public Checker {
 public:
  using Checker::Checker;
  bool Test(std::string const& name) const override { return name == text_; }
};

// The name differs from the text.
class NotEqual final : public Checker {
 public:
  using Checker::Checker;
  bool Test(std::string const& name) const override { return name != text_; }
};

// The text occurs in the name; an empty text occurs in every name.
class Contains final : public Checker {
 public:
  using Checker::Checker;
  bool Test(std::string const& name) const override {
    return name.find(text_) != std::string::npos;
  }
};

// The text does not occur in the name; never true for an empty text.
class NotContains final : public Checker {
 public:
  using Checker::Checker;
  bool Test(std::string const& name) const override {
    return name.find(text_) == std::string::npos;
  }
};

// Passes on a copy of the ticket named by the text; the ticket itself stays
// with the caller. Renames the matched name and accepts it.
class Rename final : public Text {
 public:
  using Text::Text;

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  bool Match(std::string& name) const override;
};

// Dump lines, one per kept name, in ascending byte-wise order of the names:
//   Last, Delta: "<name>=<signed decimal>\n"
//   Average:     "<name>=<signed decimal sum>/<unsigned decimal count>\n"
// Numbers are plain decimal with a leading "-" when negative.

// Keeps the current value of every name. A value that became 0 is written
// once more and then forgotten until a ticket brings the name back. With
// Reset, each written non-zero value is set back to 0 for the next period.
class Last final : public Filter {
 public:
  explicit Last(bool reset) : reset_(reset) {}

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  void Dump(std::ostream& out) const override;
  void Commit() override;

 private:
  std::map<std::string, int64_t> values_;
  bool const reset_;
};

// Keeps the current value of every name and writes its change since the
// previous dump. A name whose value is 0 when dumped is forgotten.
class Delta final : public Filter {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  void Dump(std::ostream& out) const override;
  void Commit() override;

 private:
  struct Entry {
    int64_t previous = 0;
    int64_t current = 0;
  };
  std::map<std::string, Entry> entries_;
};

// Sums the values a name took in the period and counts them; the reader
// divides. A name without tickets in a period writes "0/0" once and is then
// forgotten. The count wraps modulo 2^32, the sum modulo 2^64.
class Average final : public Filter {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>& ticket) override;
  void Dump(std::ostream& out) const override;
  void Commit() override;

 private:
  struct Entry {
    int64_t current = 0;
    int64_t sum = 0;
    uint32_t count = 0;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace StatisticLib::Filters
