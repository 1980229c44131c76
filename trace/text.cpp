// Ownership rules of Text.
#include "trace/text.h"

#include <cstring>

namespace Vardent::Trace {

const char* Text::Duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = new char[size];
  std::memcpy(copy, text, size);
  return copy;
}

Text::Text(const char* text) : text_(Duplicate(text)) {}

Text& Text::operator=(const Text& other) {
  if (this == &other) return *this;
  // Duplicating before Release leaves this object unchanged if the allocation throws. A tagged
  // text shares the literal's pointer instead.
  const char* text = other.tag_ ? other.text_ : Duplicate(other.text_);
  Release();
  text_ = text;
  tag_ = other.tag_;
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this == &other) return *this;
  Release();
  text_ = other.text_;
  tag_ = other.tag_;
  // Clearing the source leaves a single owner to delete the block.
  other.text_ = nullptr;
  other.tag_ = nullptr;
  return *this;
}

void Text::Release() noexcept {
  // A null tag marks an owned copy; a literal must never reach delete[].
  if (tag_ == nullptr) delete[] text_;
  text_ = nullptr;
  tag_ = nullptr;
}

}  // namespace Vardent::Trace
