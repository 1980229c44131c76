// Cuts an in-memory XML document into tokens, in place.
#include "xml/scanner.h"

#include <array>
#include <string>

#include "common/assertion.h"
#include "common/buffer.h"

namespace Vardent::Xml {
namespace {

// Values of the whitespace mark.
constexpr int32_t kMarkNone = 0;
constexpr int32_t kMarkPending = 1;
// Kept apart from kMarkNone so that whitespace right after a start tag never becomes pending: "<A>
// <B>" gives no empty piece before B, while "<A>t <B>" does.
constexpr int32_t kMarkAfterStartTag = 2;

// This and the openings below must stay arrays: the scanner skips them by sizeof minus 1, which on
// a pointer would give the pointer's size.
constexpr char kBom[] = "\xEF\xBB\xBF";  // UTF-8 byte order mark
constexpr char kCommentOpen[] = "<!--";
constexpr char kCDataOpen[] = "<![CDATA[";
constexpr char kCommentClose[] = "-->";
constexpr char kInstructionClose[] = "?>";

// Characters a reference may produce: up to U+FFFD, surrogates excluded.
constexpr uint32_t kMaxReferenceValue = 0xFFFD;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

// Byte classes, one bit each.
constexpr uint8_t kWhitespace = 1 << 0;
constexpr uint8_t kNameStart = 1 << 1;
constexpr uint8_t kNameChar = 1 << 2;
constexpr uint8_t kContentText = 1 << 3;  // a text byte of content
constexpr uint8_t kDoubleText = 1 << 4;   // a text byte of a '"'-quoted value
constexpr uint8_t kSingleText = 1 << 5;   // a text byte of a "'"-quoted value
constexpr uint8_t kCDataText = 1 << 6;    // a byte of a CDATA run
constexpr uint8_t kCommentText = 1 << 7;  // a byte a comment or instruction may hold

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    const bool whitespace = b == '\t' || b == '\n' || b == '\r' || b == ' ';
    // 0x7F and all bytes from 0x80 up are not control here, so they fall into the text classes.
    const bool control = b < 0x20 && !whitespace;  // NUL included
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool name_start = letter || b == ':' || b == '_';
    uint8_t c = 0;
    if (whitespace) c |= kWhitespace;
    if (name_start) c |= kNameStart;
    if (name_start || (b >= '0' && b <= '9') || b == '-' || b == '.') c |= kNameChar;
    // Leaving whitespace out ends a run at each gap, so "x y" becomes two pieces, and '&' and '<'
    // stop the run for their own branches to handle.
    if (!control && !whitespace && b != '&' && b != '<') {
      c |= kContentText;
      if (b != '"') c |= kDoubleText;
      if (b != '\'') c |= kSingleText;
    }
    // Space stays inside a CDATA run, but tab, line feed, carriage return and ']' end it because
    // ScanCData treats each of them separately.
    if (b >= 0x20 && b != ']') c |= kCDataText;
    if (!control) c |= kCommentText;
    classes[b] = c;
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

inline bool Is(char byte, uint8_t byte_class) {
  // Where char is signed, a byte from 0x80 up would be a negative index without the cast.
  return (kByteClasses[static_cast<unsigned char>(byte)] & byte_class) != 0;
}

// True when the bytes at p begin with the NUL-terminated `prefix`. Stops at
// the first mismatch, so it never reads past a NUL of the input.
inline bool StartsWith(const char* p, const char* prefix) {
  for (; *prefix != '\0'; ++p, ++prefix) {
    if (*p != *prefix) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result is what ends the digit loop in TakeReference.
  return -1;
}

int DecimalDigitValue(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Three bytes are enough because TakeReference lets nothing above 0xFFFD through. For 0x20AC the
// parts are 0x2, 0x02 and 0x2C, giving E2 82 AC.
void AppendUtf8(uint32_t value, std::string& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

struct PredefinedEntity {
  // With the ";" in the name, one prefix test checks both spelling and end, so "&lt" without it
  // does not match.
  const char* name;  // between "&" and ";", the ";" included
  char value;
};
constexpr PredefinedEntity kPredefinedEntities[] = {
    {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'},
};

}  // namespace

// Only pointers into the buffer's memory are kept, so that memory must outlive the scanner.
Scanner::Scanner(ConstBuffer const& buffer) : whitespace_mark_(kMarkAfterStartTag) {
  const uint64_t size = buffer.GetSize();
  const char* data = static_cast<const char*>(buffer.GetData());
  // Must come first: with a smaller size the index size - 2 below would wrap. A size of exactly 2
  // is an empty document.
  VARDENT_ASSERT(size >= 2, "scanner", 417, "Scanner");
  VARDENT_ASSERT(data[size - 1] == '\0', "scanner", 418, "Scanner");
  VARDENT_ASSERT(data[size - 2] == '\0', "scanner", 419, "Scanner");
  cursor_ = data;
  // For "<A/>" the size is 6, so limit_ is at index 5 and the input ends at index 4, limit_ - 1.
  limit_ = data + size - 1;
  Next();
}

void Scanner::Next() {
  if (kind_ == TokenKind::EndOfInput) return;
  text_.clear();
  // Every pass that does not end the step consumes input or leaves
  // DocumentStart, so the loop ends.
  for (;;) {
    bool token = false;
    switch (condition_) {
      case ScanCondition::DocumentStart:
        // The mark is looked for just once; the same bytes later in the document are ordinary
        // text.
        if (StartsWith(cursor_, kBom)) cursor_ += sizeof(kBom) - 1;
        condition_ = ScanCondition::Content;
        break;
      case ScanCondition::Content:
        token = ScanContent();
        break;
      case ScanCondition::CData:
        token = ScanCData();
        break;
      case ScanCondition::InTag:
        token = ScanInTag();
        break;
      case ScanCondition::AttrDouble:
        token = ScanAttributeValue('"');
        break;
      case ScanCondition::AttrSingle:
        token = ScanAttributeValue('\'');
        break;
      case ScanCondition::Comment:
        token = SkipUntil(kCommentClose);
        break;
      case ScanCondition::ProcessingInstruction:
        token = SkipUntil(kInstructionClose);
        break;
    }
    if (token) return;
  }
}

bool Scanner::ScanContent() {
  const char c = *cursor_;
  if (Is(c, kWhitespace)) {
    while (Is(*++cursor_, kWhitespace)) {
    }
    // Only kMarkNone changes here. Comments and instructions leave the mark alone, so in "t <!-- c
    // --><B>" it is still pending at B.
    if (whitespace_mark_ == kMarkNone) whitespace_mark_ = kMarkPending;
    return false;
  }
  if (Is(c, kContentText)) {
    TakeRun(kContentText);
    whitespace_mark_ = kMarkNone;
    return Emit(TokenKind::CharData);
  }
  // A reference is a piece of its own: "a&lt;b" comes out as "a", "<" and "b", and the consumer
  // has to join them.
  if (c == '&') {
    if (!TakeReference()) return Reject();
    whitespace_mark_ = kMarkNone;
    return Emit(TokenKind::CharData);
  }
  // What is left at this point is a control byte, including the terminating NUL.
  if (c != '<') return Reject();

  // Within the buffer, since the current byte is '<' and at least the first NUL follows it.
  const char next = cursor_[1];
  if (StartsWith(cursor_, kCommentOpen)) {
    cursor_ += sizeof(kCommentOpen) - 1;
    condition_ = ScanCondition::Comment;
    return false;
  }
  if (next == '?') {
    cursor_ += 2;
    condition_ = ScanCondition::ProcessingInstruction;
    return false;
  }
  const bool cdata = StartsWith(cursor_, kCDataOpen);
  if ((cdata || Is(next, kNameStart)) && whitespace_mark_ == kMarkPending) {
    // Text, whitespace, then markup: an empty piece first; the markup is
    // scanned again in the next step.
    whitespace_mark_ = kMarkNone;
    // The cursor still stands on '<' and the mark is cleared, so the next step gets past this
    // check; a mark left pending would produce empty pieces without end.
    return Emit(TokenKind::CharData);
  }
  if (cdata) {
    cursor_ += sizeof(kCDataOpen) - 1;
    condition_ = ScanCondition::CData;
    return false;
  }
  if (Is(next, kNameStart)) {
    ++cursor_;
    TakeName();
    condition_ = ScanCondition::InTag;
    whitespace_mark_ = kMarkAfterStartTag;
    return Emit(TokenKind::StartTag);
  }
  if (next == '/' && Is(cursor_[2], kNameStart)) {
    cursor_ += 2;
    TakeName();
    condition_ = ScanCondition::InTag;
    // Whitespace after an end tag can thus become pending: "</X> <Y>" gives an empty piece before
    // Y. "/>" sets no mark, so "<X/> <Y>" gives none.
    whitespace_mark_ = kMarkNone;
    return Emit(TokenKind::EndTag);
  }
  return Reject();
}

// Serves start and end tags alike and does not check the order of names, "=" and values; that is
// left to whoever reads the tokens.
bool Scanner::ScanInTag() {
  const char c = *cursor_;
  if (Is(c, kWhitespace)) {
    ++cursor_;
    return false;
  }
  if (Is(c, kNameStart)) {
    TakeName();
    return Emit(TokenKind::AttributeName);
  }
  if (c == '=') {
    // Looks ahead with a separate pointer so that a missing quote leaves the cursor on "=", with
    // nothing consumed.
    const char* p = cursor_ + 1;
    while (Is(*p, kWhitespace)) ++p;
    if (*p != '"' && *p != '\'') return Reject();
    condition_ = *p == '"' ? ScanCondition::AttrDouble : ScanCondition::AttrSingle;
    cursor_ = p + 1;
    return Emit(TokenKind::AttributeValueStart);
  }
  if (c == '>') {
    ++cursor_;
    condition_ = ScanCondition::Content;
    return Emit(TokenKind::TagClose);
  }
  if (c == '/' && cursor_[1] == '>') {
    cursor_ += 2;
    condition_ = ScanCondition::Content;
    return Emit(TokenKind::EmptyTagClose);
  }
  return Reject();
}

// Whitespace separates pieces and is dropped, and the closing quote yields no token. The value
// ends where the next token is not CharData, and an empty value has no CharData at all.
bool Scanner::ScanAttributeValue(char quote) {
  const char c = *cursor_;
  if (Is(c, kWhitespace)) {
    ++cursor_;
    return false;
  }
  if (c == quote) {
    ++cursor_;
    condition_ = ScanCondition::InTag;
    return false;
  }
  // The other kind of quote counts as text, while '<' is in neither class and is rejected.
  const uint8_t text_class = quote == '"' ? kDoubleText : kSingleText;
  if (Is(c, text_class)) {
    TakeRun(text_class);
    return Emit(TokenKind::CharData);
  }
  if (c == '&') return TakeReference() ? Emit(TokenKind::CharData) : Reject();
  return Reject();
}

bool Scanner::ScanCData() {
  const char c = *cursor_;
  if (c == '\t' || c == '\n') {
    text_ += c;
    ++cursor_;
    return Emit(TokenKind::CharData);
  }
  // Dropped without a token, so "a\r\nb" in a CDATA section yields "a", "\n" and "b".
  if (c == '\r') {
    ++cursor_;
    return false;
  }
  if (c == ']') {
    // A ']' that does not begin the full terminator is a piece by itself: "]]]>" gives "]" and
    // then closes. Closing also emits a piece, an empty one.
    if (cursor_[1] == ']' && cursor_[2] == '>') {
      cursor_ += 3;
      condition_ = ScanCondition::Content;
    } else {
      text_ += c;
      ++cursor_;
    }
    return Emit(TokenKind::CharData);
  }
  if (Is(c, kCDataText)) {
    TakeRun(kCDataText);
    return Emit(TokenKind::CharData);
  }
  return Reject();
}

bool Scanner::SkipUntil(const char* terminator) {
  for (;;) {
    // Tested from just behind the opening, so the dashes of "<!--" cannot serve the end as well:
    // "<!-->" leaves the comment open.
    if (StartsWith(cursor_, terminator)) {
      cursor_ += std::char_traits<char>::length(terminator);
      condition_ = ScanCondition::Content;
      return false;
    }
    // NUL is not in this class, which stops the search at the end of the buffer.
    if (!Is(*cursor_, kCommentText)) return Reject();
    ++cursor_;
  }
}

void Scanner::TakeName() {
  const char* start = cursor_;
  ++cursor_;
  while (Is(*cursor_, kNameChar)) ++cursor_;
  text_.append(start, cursor_);
}

// The callers have tested the first byte, so the run is never empty.
void Scanner::TakeRun(uint8_t byte_class) {
  const char* start = cursor_;
  while (Is(*cursor_, byte_class)) ++cursor_;
  text_.append(start, cursor_);
}

bool Scanner::TakeReference() {
  const char* p = cursor_ + 1;
  if (*p != '#') {
    for (const PredefinedEntity& entity : kPredefinedEntities) {
      if (StartsWith(p, entity.name)) {
        text_ += entity.value;
        cursor_ = p + std::char_traits<char>::length(entity.name);
        return true;
      }
    }
    return false;
  }
  ++p;
  uint32_t base = 10;
  int (*digit_value)(char) = DecimalDigitValue;
  // Only a lower-case x selects hexadecimal; "&#X41;" fails for lack of a decimal digit.
  if (*p == 'x') {
    base = 16;
    digit_value = HexDigitValue;
    ++p;
  }
  const char* digits = p;
  uint32_t value = 0;
  for (int digit; (digit = digit_value(*p)) >= 0; ++p) {
    // For "20AC" in base 16 the value goes 0x2, 0x20, 0x20A, 0x20AC.
    value = value * base + static_cast<uint32_t>(digit);
    // Stop before the value can wrap: it is out of range already.
    if (value > kMaxReferenceValue) return false;
  }
  // Turns down "&#;", which has no digits, and a number not directly followed by ";".
  if (p == digits || *p != ';') return false;
  if (value == 0 || (value >= kSurrogateFirst && value <= kSurrogateLast)) return false;
  AppendUtf8(value, text_);
  cursor_ = p + 1;
  return true;
}

bool Scanner::Reject() {
  text_.clear();
  // Only the position decides, not the condition, so input that stops inside a tag or comment also
  // gives EndOfInput. In "a\0b" the inner NUL is at index 1 and the end at index 3, hence Invalid.
  kind_ = cursor_ == limit_ - 1 ? TokenKind::EndOfInput : TokenKind::Invalid;
  return true;
}

}  // namespace Vardent::Xml
