// Log filters: immutable trees that decide which levels and messages an output writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"

namespace Vardent::Xml {
class Section;
}

namespace LoggingLib {
struct TextOutputSettings;
struct BinaryOutputSettings;
}  // namespace LoggingLib

namespace LoggingLib::Filters {

// A filter answers, for a logging object with context set c (null for none),
// which levels can pass at all (LevelMask), and whether one message passes
// (Match). The two agree: a message of such an object matches exactly when
// its level bit is in LevelMask(c). Trees are built once and never changed,
// so any thread may evaluate them; a subtree may be shared by several trees.
class Filter {
 public:
  virtual unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const = 0;
  virtual bool Match(const LogMessage& message) const = 0;
  virtual ~Filter() = default;
};

// Passes the levels of its mask. From a "Severity" element: its "Normal"
// child names the least important of Debug, Info, Event, Raredump that
// passes, its "Errors" child the least important of Warning, Minor, Major,
// Critical; the more important ones of the group pass with it. Unknown names
// (compared exactly) add nothing.
class Levels final : public Filter {
 public:
  explicit Levels(const unsigned char& mask) : mask_(mask) {}
  explicit Levels(const Vardent::Xml::Section& severity);

  unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const override;
  bool Match(const LogMessage& message) const override;

  unsigned char GetMask() const { return mask_; }

 private:
  unsigned char mask_;
};

// The negation of its one child; passes nothing without a child (an element
// with no child, several, or one that names no filter).
class Not final : public Filter {
 public:
  explicit Not(const Vardent::Xml::Section& element);

  unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const override;
  bool Match(const LogMessage& message) const override;

 private:
  std::shared_ptr<Filter> child_;  // may be null
};

// The children of And and Or, in document order, never null.
class Collection {
 public:
  // Children made from the element's children; those naming no filter are skipped.
  explicit Collection(const Vardent::Xml::Section& element);
  // Takes the filters, dropping null ones.
  explicit Collection(std::vector<std::shared_ptr<Filter>>&& children);

  // Appends the filter; a null one is ignored.
  void Add(const std::shared_ptr<Filter>& child);

  const std::vector<std::shared_ptr<Filter>>& GetChildren() const { return children_; }

 private:
  std::vector<std::shared_ptr<Filter>> children_;
};

// Passes what every child passes; with no children, everything.
class And final : public Filter, public Collection {
 public:
  explicit And(const Vardent::Xml::Section& element) : Collection(element) {}
  explicit And(std::vector<std::shared_ptr<Filter>>&& children) : Collection(std::move(children)) {}

  unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const override;
  bool Match(const LogMessage& message) const override;
};

// Passes what any child passes; with no children, nothing. Also combines the
// filters of all outputs, where an output without a filter adds nothing.
class Or final : public Filter, public Collection {
 public:
  explicit Or(const Vardent::Xml::Section& element) : Collection(element) {}
  explicit Or(std::vector<std::shared_ptr<Filter>>&& children) : Collection(std::move(children)) {}

  unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const override;
  bool Match(const LogMessage& message) const override;
};

// Passes every level of objects with a context whose label contains the
// element's text; never an object without contexts. Labels are format texts,
// so a value filled into a label is never matched.
class Context final : public Filter {
 public:
  explicit Context(const Vardent::Xml::Section& element);

  unsigned char LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const override;
  bool Match(const LogMessage& message) const override;

 private:
  std::string text_;
};

// The filter an element names: "Severity", "Not", "And", "Or" or "Context"
// (exact names); null for any other name.
std::shared_ptr<Filter> MakeFilter(const Vardent::Xml::Section& element);

// Sets the output's filter from the output element's "Filter" child: the
// filter its one child makes (null, so a silent output, when that child names
// none). Without "Filter", or with a "Filter" of no or several children, the
// output writes every level but Debug.
void LoadFilter(TextOutputSettings& settings, const Vardent::Xml::Section& element);
void LoadFilter(BinaryOutputSettings& settings, const Vardent::Xml::Section& element);

}  // namespace LoggingLib::Filters
