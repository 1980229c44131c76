// The message formatter: placeholder and brace modes against the step-by-step
// rule (each value in turn replaces its placeholders in the format text left,
// never in text inserted before); printf mode stays bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "trace/formatter.h"
#include "trace/params.h"

namespace {

using Vardent::Fuzz::Check;
using Vardent::Trace::Params;
using Vardent::Trace::ParamsToTextConverter;
using Vardent::Trace::Parser;

// Twelve values run past kLastIndex in both numberings: braces reach index 11 and placeholders 12,
// so values that can have no place are tried as well.
constexpr size_t kMaxValues = 12;
constexpr size_t kMaxStringValue = 32;
constexpr uint8_t kLastIndex = 10;

// number holds up to 64 raw input bits, and kind decides how many of them count. Deliver, Text and
// Hex must narrow it in the same way, or the expected text would describe another value than the
// one delivered.
struct Value {
  enum class Kind { kInt, kUnsigned, kBool, kString } kind;
  int64_t number = 0;
  std::string string;

  // The casts fix the argument type that Parse receives. For kInt only the low 32 bits go through:
  // 0x100000001 is delivered as 1.
  void Deliver(Parser& parser) const {
    switch (kind) {
      case Kind::kInt:
        parser.Parse(static_cast<int>(number));
        break;
      case Kind::kUnsigned:
        parser.Parse(static_cast<unsigned long>(number));
        break;
      case Kind::kBool:
        parser.Parse(number != 0);
        break;
      case Kind::kString:
        parser.Parse(string);
        break;
    }
  }
  std::string Text() const {
    switch (kind) {
      case Kind::kInt:
        return std::to_string(static_cast<int>(number));
      case Kind::kUnsigned:
        return std::to_string(static_cast<unsigned long>(number));
      case Kind::kBool:
        return number != 0 ? "true" : "false";
      case Kind::kString:
        return string;
    }
    return {};
  }
  // Numbers get upper-case digits without leading zeros; strings get exactly two digits for each
  // byte, so a newline followed by "A" gives "0A41".
  std::string Hex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    if (kind == Kind::kString) {
      for (const char c : string) {
        // Where char is signed, a byte such as 0xE9 would be negative and index before the table;
        // as unsigned char it gives digits 14 and 9, "E9".
        hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
      }
      return hex;
    }
    // An int passes through uint32_t so that -1 gives the eight digits FFFFFFFF; widened directly
    // to 64 bits it would give sixteen.
    uint64_t pattern = kind == Kind::kInt    ? static_cast<uint32_t>(number)
                       : kind == Kind::kBool ? (number != 0 ? 1 : 0)
                                             : static_cast<uint64_t>(number);
    // The test comes last so that zero still yields one digit, "0". Digits come lowest first,
    // hence the insertion at the front: 0x1F adds F, then 1 before it.
    do {
      hex.insert(hex.begin(), kDigits[pattern & 0xF]);
      pattern >>= 4;
    } while (pattern != 0);
    return hex;
  }
};

// The rule applied literally: the format text is edited in place, and text
// inserted for a value is marked so that no later search enters it.
class StepByStep {
 public:
  // Brace mode counts from 0, placeholder mode from 1.
  StepByStep(std::string format, bool brace)
      : text_(std::move(format)), brace_(brace), next_index_(brace ? 0 : 1) {}

  void Deliver(const Value& value) {
    const uint8_t index = next_index_++;
    bool placed = false;
    // A later value is not even searched for: "{11}" stays in the text and the value goes to the
    // extras.
    if (index <= kLastIndex) {
      const std::string name = std::to_string(index);
      const std::string open = brace_ ? "{" : "%";
      const std::string close = brace_ ? "}" : "%";
      placed = ReplaceAll(open + name + close, value.Text());
      // ReplaceAll stands left of the || so that it runs even when the plain form was found;
      // swapped, "%1% %x1%" would keep its hex placeholder.
      placed = ReplaceAll(open + "x" + name + close, value.Hex()) || placed;
    }
    if (!placed) {
      // The count decides on the separator, not extras_.empty(): an empty string as the first
      // extra, followed by "a", must give ", a".
      if (extra_count_ != 0) extras_ += ", ";
      extras_ += value.Text();
      ++extra_count_;
    }
  }
  const std::string& Text() const { return text_; }
  const std::string& Extras() const { return extras_; }

 private:
  // Each search resumes behind the form just inserted, so a value that contains its own
  // placeholder cannot loop. With "ab" for "%1%", "%1%%1%" becomes "ab%1%", then the search goes
  // on from 2 and gives "abab".
  bool ReplaceAll(const std::string& placeholder, const std::string& form) {
    bool placed = false;
    for (size_t at = Find(placeholder, 0); at != std::string::npos;
         at = Find(placeholder, at + form.size())) {
      text_.replace(at, placeholder.size(), form);
      for (auto& [offset, size] : inserted_) {
        // Ranges behind the replaced spot move by the change in length: one at 10 moves to 12 when
        // three characters at 4 become five. Find returns no overlapping hit, so such an offset is
        // at least at + placeholder.size() and the subtraction cannot wrap.
        if (offset > at) offset = offset - placeholder.size() + form.size();
      }
      inserted_.emplace_back(at, form.size());
      placed = true;
    }
    return placed;
  }
  size_t Find(const std::string& placeholder, size_t from) const {
    for (size_t at = from; at + placeholder.size() <= text_.size(); ++at) {
      if (text_.compare(at, placeholder.size(), placeholder) != 0) continue;
      bool inside = false;
      for (const auto& [offset, size] : inserted_) {
        // The overlap test also blocks a match across an empty insertion: in "%%1%2%" an empty
        // first value leaves "%2%" with a zero-length range at 1, and the second value must not
        // take it.
        inside = inside || (at < offset + size && offset < at + placeholder.size());
      }
      if (!inside) return at;
    }
    return std::string::npos;
  }

  std::string text_;
  bool brace_;
  uint8_t next_index_;
  std::string extras_;
  size_t extra_count_ = 0;
  std::vector<std::pair<size_t, size_t>> inserted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 4;  // placeholders, braces, printf, late switch
  const size_t count = data[1] % (kMaxValues + 1);
  size_t at = 2;
  std::vector<Value> values;
  // The input may end before count values are read; the values are then fewer, and the format is
  // empty.
  for (size_t i = 0; i < count && at < size; ++i) {
    const uint8_t kind = data[at++] % 4;
    Value value{static_cast<Value::Kind>(kind), 0, std::string()};
    if (value.kind == Value::Kind::kString) {
      const size_t length = at < size ? data[at++] % (kMaxStringValue + 1) : 0;
      const size_t taken = std::min(length, size - at);
      value.string.assign(reinterpret_cast<const char*>(data + at), taken);
      at += taken;
    } else {
      // Bytes enter highest first and may be fewer than eight: 01 02 at the input's end gives 258.
      for (int byte = 0; byte < 8 && at < size; ++byte)
        value.number = (value.number << 8) | data[at++];
    }
    values.push_back(std::move(value));
  }
  const std::string format(reinterpret_cast<const char*>(data + at), size - at);

  std::string text = format;
  ParamsToTextConverter converter(&text);
  if (mode == 1) converter.SetBraceMode();
  if (mode == 2) converter.SetPrintfMode();
  if (mode == 2) {
    // There is no model of printf output here, only a ceiling: the format, plus for each value the
    // widest field, its own text and 64 spare characters.
    size_t bound = format.size();
    for (const Value& value : values) {
      value.Deliver(converter);
      bound += ParamsToTextConverter::kMaxPrintfWidth + value.Text().size() + 64;
    }
    converter.FinishPrintf();
    Check(text.size() <= bound, "printf mode never grows past its widths");
    return 0;
  }

  // Mode 3 is modelled with placeholders as well, since its switch comes only after the first
  // value.
  StepByStep expected(format, mode == 1);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].Deliver(converter);
    // A switch after the first value is ignored.
    if (mode == 3 && i == 0) {
      converter.SetPrintfMode();
      converter.SetBraceMode();
    }
    expected.Deliver(values[i]);
    // Comparing after each value, not only at the end, catches a wrong intermediate text that
    // later values might cover up.
    Check(text == expected.Text(), "each value fills the text as the step-by-step rule does");
  }
  converter.FinishPrintf();
  Check(converter.TakeExtraParams() == expected.Extras(), "values without a place are the extras");

  // Filled in one go, from a copy or from the format itself.
  const Params params([&values](Parser& parser) -> uint64_t {
    for (const Value& value : values) value.Deliver(parser);
    return values.size();
  });
  // The converters below are left in their default mode, while in mode 1 the expected text follows
  // the brace rule, so that mode has nothing to compare with.
  if (mode != 1) {
    std::string copy = format;
    ParamsToTextConverter in_place(&copy);
    in_place.Fill(params);
    Check(copy == expected.Text(), "Fill gives what the values one by one give");
    ParamsToTextConverter reader{std::string_view(format)};
    reader.Fill(params);
    std::string appended = "head";
    reader.AppendTo(&appended);
    Check(appended == "head" + expected.Text(), "a read-only converter appends the same text");
  }
  return 0;
}
