// Cuts an in-memory XML document into tokens, in place.
#pragma once

#include <cstdint>
#include <string>

namespace Vardent {

class ConstBuffer;

namespace Xml {

// The kind of the last token.
enum class TokenKind : int32_t {
  EndOfInput = 0,           // empty text; final
  Invalid = 1,              // empty text; a byte no rule of the condition accepts
  StartTag = 2,             // "<" name; text: the name
  TagClose = 3,             // ">"
  EmptyTagClose = 4,        // "/>"
  EndTag = 5,               // "</" name; text: the name
  AttributeName = 6,        // text: the name
  AttributeValueStart = 7,  // "=" and the opening quote
  CharData = 8,             // text: one piece of character data, possibly empty
};

// The lexical state of the scanner.
enum class ScanCondition : int32_t {
  DocumentStart = 0,  // before the optional UTF-8 byte order mark
  Content = 1,
  CData = 2,
  InTag = 3,
  AttrDouble = 4,  // inside a value quoted with '"'
  AttrSingle = 5,  // inside a value quoted with "'"
  Comment = 6,
  ProcessingInstruction = 7,
};

// A byte-oriented scanner of the configuration XML dialect: elements,
// attributes, character data, the five predefined entities, character
// references, CDATA sections, comments and processing instructions. Bytes
// from 0x80 up are ordinary text, so UTF-8 passes through unchanged.
//
// The buffer must end in two NUL bytes, which are not part of the document.
// They stop every run and lookahead, so the inner loops need no bounds checks:
// a NUL inside the document is Invalid, the first terminating NUL is the end
// of input. Whitespace is never part of a token outside CDATA sections.
class Scanner {
 public:
  // Checks the terminator (a broken one ends the process) and scans the
  // first token.
  explicit Scanner(ConstBuffer const& buffer);

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Scans the next token. After EndOfInput the kind stays EndOfInput; after
  // Invalid nothing has been consumed.
  void Next();

  TokenKind GetKind() const { return kind_; }
  std::string const& GetText() const { return text_; }

 private:
  // Each returns true when it ended the step with a token, false when it
  // skipped input or changed condition and scanning goes on.
  bool ScanContent();
  bool ScanInTag();
  bool ScanAttributeValue(char quote);
  bool ScanCData();
  // Skips a comment or processing instruction up to and including its end.
  bool SkipUntil(const char* terminator);

  // Appends the name at the cursor to text_ and moves past it; the cursor must
  // be at a name's first byte.
  void TakeName();
  // Appends the character of the reference at the cursor ("&...;") to text_
  // and moves past it; false, with nothing consumed, when it is not a valid one.
  bool TakeReference();
  // Appends the run of bytes of the given class that starts at the cursor.
  void TakeRun(uint8_t byte_class);

  bool Emit(TokenKind kind) {
    kind_ = kind;
    return true;
  }
  // The cursor's byte fits no rule: the end of input at the first terminating
  // NUL, Invalid anywhere else.
  bool Reject();

  ScanCondition condition_ = ScanCondition::DocumentStart;
  const char* cursor_;  // next byte to scan
  const char* limit_;   // the second terminating NUL
  TokenKind kind_ = TokenKind::Invalid;
  std::string text_;  // text of the last token; cleared at every step
  // Whitespace after character data in content: kMarkAfterStartTag at the start
  // and after every start tag, kMarkNone after text, a reference or an end tag,
  // kMarkPending once whitespace follows. A pending mark turns the next start
  // tag or CDATA opening into an empty CharData token first.
  int32_t whitespace_mark_;
};

}  // namespace Xml
}  // namespace Vardent
