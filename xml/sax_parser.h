// Event (SAX) parser of configuration documents: the handler interface and the entry point.
#pragma once

#include <string>

namespace Vardent {

class ConstBuffer;

namespace Xml {

class Scanner;

// Code of every failed parse ("Empty XML buffer.", "Bad XML.").
inline constexpr unsigned kXmlParseErrorCode = 0x98001C;

// Deepest element nesting a document may have (the root is level 1). Deeper
// documents are rejected instead of exhausting the stack.
inline constexpr int kMaxElementDepth = 256;

// Receives the events of one document in document order. Handlers are owned
// by value by whoever runs the parse, hence no virtual destructor.
//
// What a handler sees:
// - character data arrives in pieces: every run between whitespace, every
//   reference, every CDATA run and every CDATA tab or line feed is one
//   Characters call; whitespace outside CDATA is never delivered, so
//   <A>a b</A> gives "a" then "b";
// - empty pieces occur: at the end of every CDATA section, and before a
//   start tag or CDATA section that follows text and whitespace;
// - an element's attributes come after its StartElement and before any of
//   its content; "<A/>" gives StartElement and EndElement;
// - comments and processing instructions are invisible.
class sax_handler {
 public:
  // Once, before the root element's start.
  virtual void StartDocument() = 0;
  // Once, after the root element's end.
  virtual void EndDocument() = 0;
  virtual void StartElement(std::string const& name) = 0;
  // For every end tag and every "/>".
  virtual void EndElement(std::string const& name) = 0;
  virtual void Attribute(std::string const& name, std::string const& value) = 0;
  virtual void Characters(std::string const& text) = 0;

 protected:
  ~sax_handler() = default;
};

// Parses the document held in `buffer`, whose last two bytes must be NUL (the
// document is everything before them), and reports it to `handler`. Returns
// when the document is complete; otherwise throws ErrorT<kXmlParseErrorCode>
// ("Empty XML buffer." for a buffer of size 0, "Bad XML." for any malformed
// document). Events already delivered are not taken back; errors thrown by the
// handler pass through unchanged.
void Parse(ConstBuffer const& buffer, sax_handler& handler);

// The grammar over the scanner's tokens. Holds neither the scanner nor the
// handler; both outlive it.
class EventReader {
 public:
  EventReader(Scanner& scanner, sax_handler& handler) : scanner_(&scanner), handler_(&handler) {}

  // The whole root element; the current token must be its start tag.
  void Parse();
  // The rest of an element whose start tag has been consumed; returns with the
  // token after the element's end scanned.
  void ParseNext(std::string const& elementName);

 private:
  Scanner* scanner_;
  sax_handler* handler_;
  int depth_ = 0;  // elements open, the one in ParseNext included
};

}  // namespace Xml
}  // namespace Vardent
