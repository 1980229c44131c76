// Event (SAX) parser of configuration documents: checks the token order and reports events.
#include "xml/sax_parser.h"

#include "common/assertion.h"
#include "common/buffer.h"
#include "common/exception.h"
#include "xml/scanner.h"

namespace Vardent::Xml {

void Parse(ConstBuffer const& buffer, sax_handler& handler) {
  if (buffer.GetSize() == 0) {
    VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 51, "Parse", "Empty XML buffer.");
  }
  Scanner scanner(buffer);
  // Only the byte order mark, whitespace, comments and processing
  // instructions may come before the root element.
  if (scanner.GetKind() != TokenKind::StartTag) {
    VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 69, "Parse", "Bad XML.");
  }
  EventReader(scanner, handler).Parse();
  // And only those may follow it.
  if (scanner.GetKind() != TokenKind::EndOfInput) {
    VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 69, "Parse", "Bad XML.");
  }
}

void EventReader::Parse() {
  VARDENT_ASSERT(scanner_->GetKind() == TokenKind::StartTag, "xml/sax_parser", 80, "Parse");
  handler_->StartDocument();
  const std::string root = scanner_->GetText();
  handler_->StartElement(root);
  scanner_->Next();
  ParseNext(root);
  handler_->EndDocument();
}

void EventReader::ParseNext(std::string const& elementName) {
  ++depth_;

  // Attributes, up to the end of the start tag.
  for (;;) {
    const TokenKind kind = scanner_->GetKind();
    if (kind == TokenKind::TagClose) break;
    if (kind == TokenKind::EmptyTagClose) {
      handler_->EndElement(elementName);
      scanner_->Next();
      --depth_;
      return;
    }
    if (kind != TokenKind::AttributeName) {
      VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 129, "ParseNext", "Bad XML.");
    }
    const std::string name = scanner_->GetText();
    scanner_->Next();
    if (scanner_->GetKind() != TokenKind::AttributeValueStart) {
      VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 115, "ParseNext", "Bad XML.");
    }
    scanner_->Next();
    std::string value;
    while (scanner_->GetKind() == TokenKind::CharData) {
      value += scanner_->GetText();
      scanner_->Next();
    }
    handler_->Attribute(name, value);
  }

  // Content, up to the matching end tag.
  scanner_->Next();
  for (;;) {
    switch (scanner_->GetKind()) {
      case TokenKind::CharData:
        handler_->Characters(scanner_->GetText());
        scanner_->Next();
        break;
      case TokenKind::StartTag: {
        // Recursion follows the nesting, so the nesting is bounded. A child
        // too deep is one more token content may not hold.
        if (depth_ >= kMaxElementDepth) {
          VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 160, "ParseNext", "Bad XML.");
        }
        const std::string child = scanner_->GetText();
        handler_->StartElement(child);
        scanner_->Next();
        ParseNext(child);
        break;
      }
      case TokenKind::EndTag:
        // A mistyped end tag would otherwise re-nest everything after it.
        if (scanner_->GetText() != elementName) {
          VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 160, "ParseNext", "Bad XML.");
        }
        handler_->EndElement(elementName);
        scanner_->Next();
        if (scanner_->GetKind() != TokenKind::TagClose) {
          VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 165, "ParseNext", "Bad XML.");
        }
        scanner_->Next();
        --depth_;
        return;
      default:
        VARDENT_THROW(kXmlParseErrorCode, "xml/sax_parser", 160, "ParseNext", "Bad XML.");
    }
  }
}

}  // namespace Vardent::Xml
