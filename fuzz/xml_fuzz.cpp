// The XML parser and the configuration tree: events in order, and the tree
// built from a document is the tree its events describe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "fuzz/fuzz_check.h"
#include "xml/sax_parser.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace {

using Vardent::Fuzz::Check;
namespace Xml = Vardent::Xml;

// text joins all pieces directly inside the element, without marking where children stood: pieces
// "a" and "c" around a child give "ac".
struct Node {
  std::string name;
  std::string text;
  std::vector<Node> children;
};

// Builds the tree the events describe, checking their order as they come.
class Recorder final : public Xml::sax_handler {
 public:
  void StartDocument() override {
    Check(!started_, "StartDocument comes once, first");
    started_ = true;
  }
  void EndDocument() override {
    // rooted_ stays set after the root closes, so an empty open_ here means a finished root, not
    // one that never came.
    Check(started_ && rooted_ && open_.empty() && !ended_, "EndDocument follows the root's end");
    ended_ = true;
  }
  void StartElement(std::string const& name) override {
    Check(started_ && !ended_, "elements lie inside the document");
    if (open_.empty()) {
      Check(!rooted_, "one root element");
      rooted_ = true;
      root_.name = name;
      open_.push_back(&root_);
    } else {
      // The parent's children grow only while it is open, so the pointers
      // to the open elements stay valid.
      open_.back()->children.push_back(Node{name, {}, {}});
      open_.push_back(&open_.back()->children.back());
    }
    Check(open_.size() <= static_cast<size_t>(Xml::kMaxElementDepth), "depth within the limit");
  }
  void EndElement(std::string const& name) override {
    // The empty test must come first, as back() on an empty vector is undefined.
    Check(!open_.empty() && open_.back()->name == name, "EndElement names the open element");
    open_.pop_back();
  }
  void Attribute(std::string const&, std::string const&) override {
    Check(!open_.empty(), "attributes belong to an open element");
  }
  void Characters(std::string const& text) override {
    Check(!open_.empty(), "text lies inside an element");
    open_.back()->text += text;
  }

  bool Complete() const { return started_ && ended_; }
  const Node& Root() const { return root_; }

 private:
  bool started_ = false;
  bool ended_ = false;
  bool rooted_ = false;
  Node root_;
  // The path from the root to the innermost open element. It points into root_ and the child
  // vectors below it, so a Recorder must not be copied or moved while elements are open.
  std::vector<Node*> open_;
};

// Walks both trees in step, children in document order. Check aborts on failure, so the index test
// inside the callback guards the access after it, and the count test at the end finds children the
// section lacks.
void CheckSame(const Xml::Section& section, const Node& node) {
  Check(section.GetName() == node.name, "the tree keeps element names");
  Check(section.GetText() == node.text, "the tree joins an element's text pieces");
  size_t index = 0;
  section.ForEachChild([&](const Xml::Section& child) {
    Check(index < node.children.size(), "the tree has no extra children");
    CheckSame(child, node.children[index++]);
  });
  Check(index == node.children.size(), "the tree keeps every child");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string document(reinterpret_cast<const char*>(data), size);
  document.append(2, '\0');  // the parser's terminator
  // The size includes both added zeros. The input may hold zeros of its own, so the buffer's size,
  // not the first zero, marks its end.
  const Vardent::ConstBuffer buffer(document.data(), document.size());

  Recorder recorder;
  bool parsed = true;
  try {
    // The recorder checks the order of events even in a document that fails later; its partial
    // tree is then not compared. Exceptions other than Error are not caught and end the run.
    Xml::Parse(buffer, recorder);
  } catch (const Vardent::Error& error) {
    Check(error.GetCode() == Xml::kXmlParseErrorCode, "a parse fails only as bad XML");
    parsed = false;
  }
  if (parsed) Check(recorder.Complete(), "a parse returns only with the whole document");

  // After a failed parse the recorded root may be missing, so a fixed name is used; the load is
  // expected to fail whatever name it is given.
  const std::string root_name = parsed ? recorder.Root().name : std::string("Root");
  std::shared_ptr<Xml::Section> root;
  bool loaded = true;
  try {
    root = Xml::LoadSectionFromBuffer(buffer, root_name);
  } catch (const Vardent::Error& error) {
    Check(error.GetCode() == Xml::kXmlParseErrorCode, "a load fails only as bad XML");
    loaded = false;
  }
  // Equality checks both directions: the load must neither refuse a document that parsed nor
  // accept one that did not.
  Check(loaded == parsed, "the tree builder accepts what the parser accepts");
  if (parsed) {
    Check(root != nullptr, "the root is found by its name");
    CheckSame(*root, recorder.Root());
  }
  return 0;
}
