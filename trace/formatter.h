// Fills the numbered placeholders of a message with its values and renders errors as text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "trace/params.h"
#include "trace/parser.h"

namespace Vardent {

// The text form of an error: "Success" for code 0; otherwise
// "E:<code in hex>: <file>:<line> (<function>) " followed by the message with
// its own values filled in. Values without a placeholder are left out.
// Nested errors render in full inside their parent's message.
std::string ErrorToText(const Error& error);

namespace Trace {

using Vardent::ErrorToText;

namespace internal {

// A growing array held inside its owner up to N elements and on the heap
// beyond: a typical message's placeholders and forms need no heap block.
template <class T, size_t N>
class InlineBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineBuffer() = default;
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(const T& value) {
    Reserve(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, size_t count) {
    Reserve(size_ + count);
    std::copy(values, values + count, data_ + size_);
    size_ += count;
  }
  void append(std::basic_string_view<T> values) { append(values.data(), values.size()); }

 private:
  void Reserve(size_t size) {
    if (size <= capacity_) return;
    std::vector<T> grown(std::max(size, capacity_ * 2));
    std::copy(data_, data_ + size_, grown.data());
    heap_ = std::move(grown);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  T inline_[N];
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace internal

// Fills the placeholders of a format text with the values a supplier
// delivers, one value per Parse call.
//
// Placeholder mode (the default): the Nth value (N = 1..10) replaces every
// "%N%" with its text form and every "%xN%" with its hexadecimal form.
// Brace mode: the same with "{N}" and "{xN}", counted from 0.
// Printf mode: each value is formatted by the next printf conversion; a
// width or precision above kMaxPrintfWidth makes a conversion unsuitable.
// A mode switch after the first value is ignored.
//
// A value that finds no placeholder, and every value after the placeholders
// run out, goes to the extra-parameters text instead. Text inserted for a
// value is never searched again, so a value that itself contains "%2%" stays
// as it is and cannot be rewritten by a later value. Where two placeholders
// share a character ("%2%1%"), the one of the earlier value takes it.
//
// The placeholders are found in one scan of the format at the first value;
// each value only keeps its forms, and the text is written left to right in
// one pass: after every value when fed by Parse, once by Fill.
//
// One converter serves one message on one thread.
class ParamsToTextConverter final : public Parser {
 public:
  static constexpr size_t kMaxPrintfWidth = 4096;
  // Placeholders are numbered 0 (brace mode's first) to this.
  static constexpr uint8_t kLastPlaceholderIndex = 10;

  // `target` holds the format text and receives the filled text; it must
  // outlive the converter.
  explicit ParamsToTextConverter(std::string* target);

  ParamsToTextConverter(const ParamsToTextConverter&) = delete;
  ParamsToTextConverter& operator=(const ParamsToTextConverter&) = delete;
  ~ParamsToTextConverter() = default;

  // Reads the format from `format`, which must outlive the converter, and
  // writes nowhere: AppendTo gives the filled text.
  explicit ParamsToTextConverter(std::string_view format);

  // Delivers every value of `params` and writes the target once.
  void Fill(const Params& params);
  // The size of the text filled so far, and that text appended to `out`.
  size_t FilledSize() const;
  void AppendTo(std::string* out) const;

  void Parse(bool value) override;
  void Parse(signed char value) override;
  void Parse(unsigned char value) override;
  void Parse(short value) override;
  void Parse(unsigned short value) override;
  void Parse(int value) override;
  void Parse(unsigned int value) override;
  void Parse(long value) override;
  void Parse(unsigned long value) override;
  void Parse(long long value) override;
  void Parse(unsigned long long value) override;
  void Parse(float value) override;
  void Parse(double value) override;
  void Parse(const void* value) override;
  void Parse(const Error& value) override;
  void Parse(const std::string& value) override;
  void SetPrintfMode() override;
  void SetBraceMode() override;

  // In printf mode, turns every remaining "%%" into "%"; conversions that got
  // no value stay as they are. Does nothing in the other modes.
  void FinishPrintf();

  // The values that found no place, separated by ", "; empties them.
  std::string TakeExtraParams();

  struct Value;  // One delivered value, viewed without copying.

 private:
  enum Mode : uint32_t { kPlaceholderMode = 0, kPrintfMode = 1, kBraceMode = 2 };

  // A placeholder of the format text; `index` is its value's number.
  struct Occurrence {
    uint32_t offset;
    uint8_t size;
    uint8_t index;
    bool hex;
    bool claimed;  // by its value, when placeholders share marks
  };
  // A value's form, kept in forms_; set before any claimed placeholder of
  // its value is read, so left uninitialised until then.
  struct Form {
    uint32_t offset;
    uint32_t size;
  };

  static constexpr size_t kInlinePlaceholders = 16;
  static constexpr size_t kInlineFormsSize = 256;

  void Deliver(const Value& value);
  void DeliverToPlaceholders(const Value& value);
  void DeliverToPrintf(const Value& value);
  void FindPlaceholders();
  // Claims the value's unclaimed placeholders of one kind, left to right,
  // each unless it shares a character with one claimed before.
  bool Claim(uint8_t index, bool hex);
  // Whether the occurrence is replaced by its value's form.
  bool Filled(const Occurrence& occurrence) const;
  void AppendFilled(std::string* out) const;
  // Writes the filled text into the target.
  void WriteTarget();
  // The text printf mode edits in place: the target, or a copy of the format.
  std::string& PrintfText();
  // Moves the printf position to the next conversion, turning each "%%"
  // passed on the way into "%".
  void SeekConversion();
  void AppendExtra(const Value& value);

  std::string* const target_;  // null for a converter that only reads
  // The format as given; owned once the target holds the filled text.
  std::string original_;
  std::string_view format_;
  std::string extras_;
  uint32_t mode_ = kPlaceholderMode;
  uint8_t next_index_ = 1;
  // Values in extras_; saturates, it only tells whether a separator is due.
  uint8_t extras_count_ = 0;
  bool any_value_ = false;  // a value arrived: the mode is fixed
  bool scanned_ = false;    // occurrences_ holds the format's placeholders
  bool filling_ = false;    // inside Fill: the target is written at its end
  uint64_t printf_position_ = 0;
  // Some placeholders share a mark ("%2%1%"): each value claims its own in
  // turn. Otherwise a delivered value fills all of its placeholders.
  bool shared_marks_ = false;
  // The indexes whose text and hexadecimal placeholders occur, one bit each.
  uint16_t text_present_ = 0;
  uint16_t hex_present_ = 0;
  // Every placeholder of the format, by offset.
  internal::InlineBuffer<Occurrence, kInlinePlaceholders> occurrences_;
  // The text and hexadecimal forms of the delivered values, in one buffer.
  internal::InlineBuffer<char, kInlineFormsSize> forms_;
  std::array<Form, kLastPlaceholderIndex + 1> text_forms_;
  std::array<Form, kLastPlaceholderIndex + 1> hex_forms_;
};

}  // namespace Trace
}  // namespace Vardent
