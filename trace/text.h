// Texts carried inside errors and log messages: literals kept once per site, or owned copies.
#pragma once

#include <cstdint>

namespace Vardent::Trace {

// The record a throw or log site keeps, function-local, for each literal it uses.
// The tag word is read and written only by the binary log writer thread.
struct StaticText {
  explicit StaticText(const char* literal) : text(literal) {}
  StaticText(const StaticText&) = delete;
  StaticText& operator=(const StaticText&) = delete;

  const char* const text;
  uint64_t tag = 0;
};

// Either a reference to a StaticText (tag pointer set, never freed), an owned
// heap copy (tag pointer null, text set) or the empty text (both null).
class Text {
 public:
  Text() = default;
  explicit Text(StaticText& literal) : text_(literal.text), tag_(&literal.tag) {}
  explicit Text(const char* text);
  // Literals and the empty text copy without a call: errors are copied on
  // every request's path.
  Text(const Text& other) : text_(other.text_), tag_(other.tag_) {
    if (tag_ == nullptr && text_ != nullptr) text_ = Duplicate(text_);
  }
  Text(Text&& other) noexcept : text_(other.text_), tag_(other.tag_) {
    other.text_ = nullptr;
    other.tag_ = nullptr;
  }
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text() {
    if (tag_ == nullptr && text_ != nullptr) Release();
  }

  const char* Get() const { return text_; }
  uint64_t GetTag() const { return tag_ ? *tag_ : 0; }
  void SetTag(uint64_t tag) {
    if (tag_) *tag_ = tag;
  }

 private:
  static const char* Duplicate(const char* text);
  void Release() noexcept;

  const char* text_ = nullptr;
  uint64_t* tag_ = nullptr;
};

}  // namespace Vardent::Trace
