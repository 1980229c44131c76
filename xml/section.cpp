// Child lookup of configuration sections.
#include "xml/section.h"

#include "common/exception.h"

namespace Vardent::Xml {

// Sets only the link upwards; the caller must also pass the new section to the parent's AddChild.
// A null parent makes a root.
Section::Section(std::string const& name, std::shared_ptr<Section> const& parent)
    : name_(name), parent_(parent) {}

// Compares names exactly, case included, in a linear walk over the direct children; deeper levels
// are not searched.
std::shared_ptr<Section> Section::FindChild(std::string const& name) const {
  for (auto const& child : children_) {
    if (child->name_ == name) return child;
  }
  return nullptr;
}

std::shared_ptr<Section> Section::operator[](std::string const& name) const {
  auto child = FindChild(name);
  if (!child) {
    VARDENT_THROW(0x98001B, "common/xmlloader", 37, "operator[]", "No such tag name: %1%.", name);
  }
  return child;
}

std::shared_ptr<Section> Section::GetSingleChild() const {
  // No children and several children both give null.
  return children_.size() == 1 ? children_.front() : nullptr;
}

void Section::ForEachChild(std::function<void(Section const&)> const& fn) const {
  for (auto const& child : children_) fn(*child);
}

}  // namespace Vardent::Xml
