// The scanner's tokens: kinds and texts in order, and what stays after the end.
#include "xml/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/buffer.h"

namespace Vardent::Xml {
namespace {

using namespace std::string_literals;

// "kind:text" for each token up to and including the first EndOfInput or
// Invalid, and the token that one more Next() leaves.
std::vector<std::string> Tokens(std::string_view document) {
  std::string bytes(document);
  bytes.append(2, '\0');
  Scanner scanner(ConstBuffer(bytes.data(), bytes.size()));
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; ++i) {
    const TokenKind kind = scanner.GetKind();
    tokens.push_back(std::to_string(static_cast<int>(kind)) + ":" + scanner.GetText());
    if (kind == TokenKind::EndOfInput || kind == TokenKind::Invalid) break;
    scanner.Next();
  }
  scanner.Next();
  tokens.push_back("then " + std::to_string(static_cast<int>(scanner.GetKind())) + ":" +
                   scanner.GetText());
  return tokens;
}

TEST(ScannerTest, CutsTheDocumentIntoTokens) {
  // Kinds: 0 EndOfInput, 1 Invalid, 2 StartTag, 3 TagClose, 4 EmptyTagClose,
  // 5 EndTag, 6 AttributeName, 7 AttributeValueStart, 8 CharData.
  const struct {
    std::string document;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {"0:", "then 0:"}},
      {"<A b = 'x y'>t</A >",
       {"2:A", "6:b", "7:", "8:x", "8:y", "3:", "8:t", "5:A", "3:", "0:", "then 0:"}},
      {"<A/>", {"2:A", "4:", "0:", "then 0:"}},
      {"<A>t <B/>", {"2:A", "3:", "8:t", "8:", "2:B", "4:", "0:", "then 0:"}},
      {"<A>&amp;&#x20AC;", {"2:A", "3:", "8:&", "8:\xE2\x82\xAC", "0:", "then 0:"}},
      // An invalid byte is not consumed: the same token comes again.
      {"<A>\x01", {"2:A", "3:", "1:", "then 1:"}},
      {"<A \"", {"2:A", "1:", "then 1:"}},
      {"a\0b"s, {"8:a", "1:", "then 1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(Tokens(c.document), c.tokens);
  }
}

}  // namespace
}  // namespace Vardent::Xml
