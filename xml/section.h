// One element of the parsed configuration tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vardent::Xml {

// An element's tag name, its own character data and its children in document
// order. Always held by std::shared_ptr: a parent owns its children, a child
// refers back weakly, so holding any section keeps its subtree alive. Built
// once by the tree builder and only read afterwards; configuration values are
// element texts, attributes are never stored.
class Section {
 public:
  // For the tree builder; every other user gets sections from a load.
  Section(std::string const& name, std::shared_ptr<Section> const& parent);
  Section(Section const&) = delete;
  Section& operator=(Section const&) = delete;

  std::string const& GetName() const { return name_; }
  std::string const& GetText() const { return text_; }

  // The first child of that name in document order, or null: an optional setting.
  std::shared_ptr<Section> FindChild(std::string const& name) const;
  // The same child, required: never null; throws "No such tag name: %1%."
  // when absent.
  std::shared_ptr<Section> operator[](std::string const& name) const;
  // The only child when there is exactly one, else null (a wrapper of one
  // polymorphic element).
  std::shared_ptr<Section> GetSingleChild() const;
  void ForEachChild(std::function<void(Section const&)> const& fn) const;

  // Tree building.
  std::shared_ptr<Section> GetParent() const { return parent_.lock(); }
  void AppendText(std::string const& text) { text_ += text; }
  void AddChild(std::shared_ptr<Section> const& child) { children_.push_back(child); }

 private:
  std::string name_;
  std::weak_ptr<Section> parent_;  // empty at the root
  std::vector<std::shared_ptr<Section>> children_;
  // The pieces of character data of this element itself, joined.
  std::string text_;
};

}  // namespace Vardent::Xml
