// The XML event parser: event traces, malformed documents, mutated documents.
#include "xml/sax_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "xml/scanner.h"

namespace Vardent::Xml {
namespace {

using namespace std::string_literals;

// A mistyped end tag and a child nested too deep are unexpected tokens in
// element content, reported at the line of every other such token.
constexpr unsigned kMismatchedEndTagLine = 160;
constexpr unsigned kTooDeepLine = 160;

// Records events as "[", "]", "<name", "/name", "@name=value" and "'text'",
// and checks that they nest.
class RecordingHandler final : public sax_handler {
 public:
  void StartDocument() override { Add("["); }
  void EndDocument() override {
    // Every started element must have been ended by now.
    EXPECT_TRUE(open_.empty());
    Add("]");
  }
  void StartElement(std::string const& name) override {
    open_.push_back(name);
    Add("<" + name);
  }
  void EndElement(std::string const& name) override {
    EXPECT_FALSE(open_.empty());
    // A failed EXPECT does not stop the function, and back() on an empty vector is undefined, so
    // the check is repeated as a condition.
    if (!open_.empty()) {
      EXPECT_EQ(open_.back(), name);
      open_.pop_back();
    }
    Add("/" + name);
  }
  void Attribute(std::string const& name, std::string const& value) override {
    Add("@" + name + "=" + value);
  }
  void Characters(std::string const& text) override { Add("'" + text + "'"); }

  std::string const& trace() const { return trace_; }

 private:
  void Add(std::string const& event) {
    // The separator goes only between events, so "<A/>" gives "[|<A|/A|]".
    if (!trace_.empty()) trace_ += '|';
    trace_ += event;
  }

  std::string trace_;
  std::vector<std::string> open_;
};

// The document followed by the two terminating NULs, in a block of exactly
// that size so that the sanitizer sees any read beyond it.
class Document {
 public:
  // Members are initialised in declaration order, so size_ has to stay declared before bytes_,
  // whose allocation uses it.
  explicit Document(std::string_view text) : size_(text.size() + 2), bytes_(new char[size_]) {
    // The length comes from the view, so NUL bytes inside a test document are copied too.
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[size_ - 2] = '\0';
    bytes_[size_ - 1] = '\0';
  }
  // The size includes both terminators. Even an empty text gives a buffer of 2 bytes, which passes
  // the size check in Parse and fails as "Bad XML."
  ConstBuffer buffer() const { return ConstBuffer(bytes_.get(), size_); }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Nested(2) gives "<E><E></E></E>".
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<E>";
  for (int i = 0; i < depth; ++i) text += "</E>";
  return text;
}

TEST(SaxParserTest, ReportsEventsInDocumentOrder) {
  struct Case {
    std::string document;
    std::string events;
  };
  // Some traces need the scanner's rules to make sense. A CDATA section ends with an empty piece,
  // and "\r\n" inside it arrives as one line feed. Unescaped spaces in an attribute value are
  // dropped, so " x &amp; y " gives "x&y". A comment left open is accepted after the root element,
  // though not inside it.
  const Case cases[] = {
      {"<A/>", "[|<A|/A|]"},
      {"<A></A>", "[|<A|/A|]"},
      {"<A></A \t>", "[|<A|/A|]"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\r\n <A/>\n<!-- tail -->\n",
       "[|<A|/A|]"},
      {"\xEF\xBB\xBF<A/>", "[|<A|/A|]"},
      {"<A/><!-- left open", "[|<A|/A|]"},
      {"<?pi a ? b?><A/><?pi?>", "[|<A|/A|]"},
      {"<A>a b</A>", "[|<A|'a'|'b'|/A|]"},
      {"<A>\n  a>b\t</A>", "[|<A|'a>b'|/A|]"},
      {"<A>x<B>y</B>z</A>", "[|<A|'x'|<B|'y'|/B|'z'|/A|]"},
      {"<A><!-- - -- ---><?pi <x>?>t</A>", "[|<A|'t'|/A|]"},
      {"<A><![CDATA[a b]]></A>", "[|<A|'a b'|''|/A|]"},
      {"<A><![CDATA[<x>&amp;\t\r\n]x]]]></A>", "[|<A|'<x>&amp;'|'\t'|'\n'|']'|'x'|']'|''|/A|]"},
      {"<A>&#x41;&lt;</A>", "[|<A|'A'|'<'|/A|]"},
      {"<A>a&gt;&amp;&apos;&quot;&#65;b</A>", "[|<A|'a'|'>'|'&'|'''|'\"'|'A'|'b'|/A|]"},
      {"<A>&#xe9;&#x20AC;&#65533;&#x7F;</A>",
       "[|<A|'\xC3\xA9'|'\xE2\x82\xAC'|'\xEF\xBF\xBD'|'\x7F'|/A|]"},
      {"<A>\xC3\xA9t\xC3\xA9</A>", "[|<A|'\xC3\xA9t\xC3\xA9'|/A|]"},
      {"<A b='x\"y' c=\"1\"/>", "[|<A|@b=x\"y|@c=1|/A|]"},
      {"<A b = \" x &amp; y \"\n c='' d='&#x3C;'>t</A>", "[|<A|@b=x&y|@c=|@d=<|'t'|/A|]"},
      {"<x:A-1.b _c=\"v\"/>", "[|<x:A-1.b|@_c=v|/x:A-1.b|]"},
      // Text, whitespace, then markup: an empty piece before it.
      {"<A>t <B/></A>", "[|<A|'t'|''|<B|/B|/A|]"},
      {"<A>t <![CDATA[c]]></A>", "[|<A|'t'|''|'c'|''|/A|]"},
      {"<A> <B/>t<B/> </A>", "[|<A|<B|/B|'t'|<B|/B|/A|]"},
      {"<A>t<!--c--><B/></A>", "[|<A|'t'|<B|/B|/A|]"},
      {"<A><B></B> <B/></A>", "[|<A|<B|/B|''|<B|/B|/A|]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    RecordingHandler handler;
    // The temporary Document lives until the end of the full expression, so its bytes stay valid
    // for the whole parse.
    Parse(Document(c.document).buffer(), handler);
    EXPECT_EQ(handler.trace(), c.events);
  }
}

// ParseNext tests depth_ before it opens a child. At the start tag of the 256th element depth_ is
// 255, which passes; a 257th would find 256 and be rejected.
TEST(SaxParserTest, AcceptsNestingUpToTheBound) {
  RecordingHandler handler;
  Parse(Document(Nested(kMaxElementDepth)).buffer(), handler);
  // Each element adds "|<E" and "|/E", 3 characters apiece; "[" and "|]" add 3 more. For 256
  // levels that is 2 * 256 * 3 + 3 = 1539.
  EXPECT_EQ(handler.trace().size(), 2 * kMaxElementDepth * 3 + 3);
}

TEST(SaxParserTest, RejectsMalformedDocumentsWithTheirLine) {
  struct Case {
    std::string document;
    const char* function;
    unsigned line;
  };
  // The line tells which check rejected the document: 69 before or after the root, 115 where an
  // attribute name lacks its quoted value, 129 for a wrong token among attributes, 160 in content,
  // 165 after an end tag's name. A bad token inside an attribute value counts as 129, because
  // ParseNext leaves the value loop and meets it as the next attribute. The references 4294967361
  // and x100000041 are both 2^32 + 65, which would turn into "A" if the number wrapped at 32 bits.
  const Case cases[] = {
      {"", "Parse", 69},
      {" \n<!-- c -->", "Parse", 69},
      {"text<A/>", "Parse", 69},
      {"\xFF\xFE<\0A\0/\0>\0"s, "Parse", 69},
      {"\xEF\xBB<A/>", "Parse", 69},
      {"<1/>", "Parse", 69},
      {"<!DOCTYPE A><A/>", "Parse", 69},
      {"<A/>x", "Parse", 69},
      {"<A/><B/>", "Parse", 69},
      {"<A/><![CDATA[x]]>", "Parse", 69},
      {"<A/>\0"s, "Parse", 69},
      {"<A b></A>", "ParseNext", 115},
      {"<A b/>", "ParseNext", 115},
      {"<A b=x/>", "ParseNext", 115},
      {"<A", "ParseNext", 129},
      {"<A =\"x\"/>", "ParseNext", 129},
      {"<A b=\"x></A>", "ParseNext", 129},
      {"<A b=\"x\"", "ParseNext", 129},
      {"<A b=\"\x01\"/>", "ParseNext", 129},
      {"<A b=\"&foo;\"/>", "ParseNext", 129},
      {"<A/ >", "ParseNext", 129},
      {"<A>", "ParseNext", 160},
      {"<A>\n<B></B>\n", "ParseNext", 160},
      {"<A><!-- left open", "ParseNext", 160},
      {"<A><![CDATA[x</A>", "ParseNext", 160},
      {"<A><!DOCTYPE></A>", "ParseNext", 160},
      {"<A>< B/></A>", "ParseNext", 160},
      {"<A></ A>", "ParseNext", 160},
      {"<A>a\0b</A>"s, "ParseNext", 160},
      {"<A>\x01</A>", "ParseNext", 160},
      {"<A><!-- \x02 --></A>", "ParseNext", 160},
      {"<A>a & b</A>", "ParseNext", 160},
      {"<A>&foo;</A>", "ParseNext", 160},
      {"<A>&lt</A>", "ParseNext", 160},
      {"<A>&#x;</A>", "ParseNext", 160},
      {"<A>&#;</A>", "ParseNext", 160},
      {"<A>&#X41;</A>", "ParseNext", 160},
      {"<A>&#xD800;</A>", "ParseNext", 160},
      {"<A>&#xFFFE;</A>", "ParseNext", 160},
      {"<A>&#65536;</A>", "ParseNext", 160},
      {"<A>&#0;</A>", "ParseNext", 160},
      {"<A>&#x0000;</A>", "ParseNext", 160},
      {"<A>&#4294967361;</A>", "ParseNext", 160},
      {"<A>&#x100000041;</A>", "ParseNext", 160},
      {"<A></A b>", "ParseNext", 165},
      {"<A></A", "ParseNext", 165},
      {"<A></A/>", "ParseNext", 165},
      {"<A></B>", "ParseNext", kMismatchedEndTagLine},
      {"<A><B></A></B>", "ParseNext", kMismatchedEndTagLine},
      {"<A><B/></a>", "ParseNext", kMismatchedEndTagLine},
      {Nested(kMaxElementDepth + 1), "ParseNext", kTooDeepLine},
      {"<A>" + Nested(100000), "ParseNext", kTooDeepLine},
  };
  for (const Case& c : cases) {
    // The largest document has 3 + 100000 * 7 = 700003 characters, so the trace message shows only
    // the first 40.
    SCOPED_TRACE(c.document.substr(0, 40));
    RecordingHandler handler;
    try {
      Parse(Document(c.document).buffer(), handler);
      // FAIL would return from the test here; ADD_FAILURE lets the remaining cases run.
      ADD_FAILURE() << "accepted";
    } catch (Error const& error) {
      EXPECT_EQ(error.GetCode(), kXmlParseErrorCode);
      EXPECT_STREQ(error.GetMessage().Get(), "Bad XML.");
      EXPECT_STREQ(error.GetFile().Get(), "xml/sax_parser");
      EXPECT_STREQ(error.GetFunction().Get(), c.function);
      // These are the numbers passed to VARDENT_THROW, not positions in the source file, so moving
      // code does not change them.
      EXPECT_EQ(error.GetLine(), c.line);
    }
  }
}

TEST(SaxParserTest, EmptyBufferIsItsOwnError) {
  RecordingHandler handler;
  try {
    // Parse tests the size before it constructs the scanner, so the null pointer is never read.
    Parse(ConstBuffer(nullptr, 0), handler);
    FAIL() << "accepted";
  } catch (Error const& error) {
    EXPECT_EQ(error.GetCode(), kXmlParseErrorCode);
    EXPECT_STREQ(error.GetMessage().Get(), "Empty XML buffer.");
    EXPECT_STREQ(error.GetFunction().Get(), "Parse");
    EXPECT_EQ(error.GetLine(), 51u);
  }
  // StartDocument is reported only after the first token is accepted, so not even "[" appears.
  EXPECT_EQ(handler.trace(), "");
}

TEST(SaxParserTest, KeepsEventsDeliveredBeforeAFailure) {
  RecordingHandler handler;
  EXPECT_THROW(Parse(Document("<A b='1'>t<B/>&bad;</A>").buffer(), handler), Error);
  // The bad reference ends the parse inside A, so neither "/A" nor "]" follows.
  EXPECT_EQ(handler.trace(), "[|<A|@b=1|'t'|<B|/B");

  RecordingHandler after_root;
  EXPECT_THROW(Parse(Document("<A/>x").buffer(), after_root), Error);
  // EndDocument is reported before Parse checks what follows the root. A handler that has seen it
  // cannot conclude that the document was accepted.
  EXPECT_EQ(after_root.trace(), "[|<A|/A|]");
}

TEST(SaxParserTest, HandlerErrorsPassThroughUnchanged) {
  class Throwing final : public sax_handler {
   public:
    void StartDocument() override {}
    void EndDocument() override {}
    void StartElement(std::string const& name) override {
      // The throw comes from a nested element, and its code differs from kXmlParseErrorCode, so an
      // error replaced on the way out would be noticed.
      if (name == "B") VARDENT_THROW(0x980001, "xml/test", 7, "StartElement", "Stop.");
    }
    void EndElement(std::string const&) override {}
    void Attribute(std::string const&, std::string const&) override {}
    void Characters(std::string const&) override {}
  };
  Throwing handler;
  try {
    Parse(Document("<A><B/></A>").buffer(), handler);
    FAIL() << "accepted";
  } catch (Error const& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetMessage().Get(), "Stop.");
  }
}

TEST(SaxParserDeathTest, BufferWithoutTerminatorEndsTheProcess) {
  // The buffers are built directly because Document would add the missing terminators. In turn,
  // one is too short for two NULs, one has a last byte that is not NUL, and one has only its last
  // byte NUL. The reports are regular expressions, hence the escaped dots.
  const struct {
    std::string bytes;
    const char* report;
  } cases[] = {
      {"\0"s, "File: 'scanner'\\. Function: 'Scanner'\\. Line: 417\\."},
      {"<A/>\0x"s, "File: 'scanner'\\. Function: 'Scanner'\\. Line: 418\\."},
      {"<A/>\0"s, "File: 'scanner'\\. Function: 'Scanner'\\. Line: 419\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    RecordingHandler handler;
    EXPECT_DEATH(Parse(ConstBuffer(c.bytes.data(), c.bytes.size()), handler), c.report);
  }
}

TEST(SaxParserDeathTest, ReaderStartsOnlyAtAStartTag) {
  // Parse rejects this same text with "Bad XML."; calling the reader directly skips that check and
  // reaches its assertion.
  const Document document("text<A/>");
  Scanner scanner(document.buffer());
  RecordingHandler handler;
  EventReader reader(scanner, handler);
  EXPECT_DEATH(reader.Parse(), "File: 'xml/sax_parser'\\. Function: 'Parse'\\. Line: 80\\.");
}

// Mutations of a document that uses every construct must end in a parse or in
// "Bad XML.", never in a crash, a hang or an event sequence that does not nest.
TEST(SaxParserTest, MutatedDocumentsParseOrFailCleanly) {
  const std::string base =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- settings -->\n"
      "<CorvaneConfiguration>\n"
      "  <MetadataServer id='a&amp;b' name=\"x&#x41;y\">\n"
      "    <ThreadCount>8</ThreadCount>\n"
      "    <Path><![CDATA[/var/lib/ x]]]]></Path>\n"
      "    <Note>a &lt; b &#233; &#x20AC;</Note><?pi data?>\n"
      "    <Period><Seconds>1</Seconds><Empty/></Period>\n"
      "  </MetadataServer>\n"
      "</CorvaneConfiguration>\n<!-- end -->\n";
  // Mostly markup characters, so that edits often hit the structure. The s suffix keeps the NUL
  // and everything after it in the string.
  const std::string alphabet = "<>/=&#;x'\"![]-?CDAT \t\r\n\0\x01\xEF\xBB\xBF"s;
  // A fixed seed repeats the same documents on every run with a given standard library.
  std::mt19937 random(20240611);
  auto below = [&random](size_t n) {
    // The distribution includes both ends, hence n - 1. For n = 0 that would wrap to the largest
    // size_t, so callers must pass at least 1.
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };

  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int mutations = 1 + static_cast<int>(below(4));
    // Erasing can shorten the text, and an empty one would lead to below(0).
    for (int m = 0; m < mutations && !text.empty(); ++m) {
      const size_t at = below(text.size());
      switch (below(5)) {
        case 0:
          text[at] = alphabet[below(alphabet.size())];
          break;
        case 1:
          text.insert(at, 1, alphabet[below(alphabet.size())]);
          break;
        case 2:
          // Removes 1 to 8 characters; erase stops at the end of the text if fewer remain.
          text.erase(at, 1 + below(8));
          break;
        case 3:
          // Repeats a piece of up to 23 characters elsewhere, which can duplicate or misplace
          // tags. substr returns a separate string, so inserting into its source is fine.
          text.insert(at, text.substr(below(text.size()), below(24)));
          break;
        case 4:
          text[at] = static_cast<char>(below(256));
          break;
      }
    }
    // The handler's own expectations check the nesting as events arrive, so documents that fail
    // later are covered too.
    RecordingHandler handler;
    try {
      Parse(Document(text).buffer(), handler);
      ++accepted;
    } catch (Error const& error) {
      // The mutated text is printed because it exists nowhere else, and ASSERT stops at the first
      // wrong error.
      ASSERT_EQ(error.GetCode(), kXmlParseErrorCode) << text;
      ASSERT_STREQ(error.GetMessage().Get(), "Bad XML.") << text;
    }
  }
  // Both outcomes must have been exercised for the loop to mean anything.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 20000);
}

}  // namespace
}  // namespace Vardent::Xml
