// Building configuration trees from documents and files.
#include "xml/tree_builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"

namespace Vardent::Xml {
namespace {

std::shared_ptr<Section> Load(std::string text, std::string const& root = "Config") {
  // The text is taken by value so the two NULs can be added here. Sections hold their own strings,
  // so the tree stays valid when this copy goes away.
  text.append(2, '\0');
  return LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), root);
}

// The tree as text: name, "=" and text when there is one, children in braces.
std::string Show(Section const& section) {
  std::string out = section.GetName();
  if (!section.GetText().empty()) out += "=" + section.GetText();
  std::vector<std::string> children;
  // Each child is rendered completely, its own subtree included, before the pieces are joined
  // below.
  section.ForEachChild([&children](Section const& child) { children.push_back(Show(child)); });
  if (!children.empty()) {
    out += "{";
    // The space goes before every child but the first, so no blank ends up next to a brace.
    for (size_t i = 0; i < children.size(); ++i) out += (i ? " " : "") + children[i];
    out += "}";
  }
  return out;
}

TEST(TreeBuilderTest, BuildsTreeInDocumentOrder) {
  const auto root = Load(
      "<?xml version=\"1.0\"?>\n<!-- service -->\n"
      "<Config version=\"2\">\n"
      "  <Port> 1 000 </Port>\n"
      "  <Name>a<![CDATA[ b ]]>c</Name>\n"
      "  <List><Item>1</Item><Item>2</Item></List>\n"
      "  <Port>2</Port>\n"
      "  <Flag/>\n"
      "</Config>\n");
  // Stops the test here on null, since the lines below dereference root.
  ASSERT_TRUE(root);
  // " 1 000 " is cut at whitespace into "1" and "000" and joined to "1000", while the CDATA
  // section keeps its blanks: "a", " b ", "c". The version attribute leaves no trace in the tree.
  EXPECT_EQ(Show(*root), "Config{Port=1000 Name=a b c List{Item=1 Item=2} Port=2 Flag}");
  EXPECT_EQ(root->GetParent(), nullptr);

  // Of two elements with one name the first counts.
  EXPECT_EQ(root->FindChild("Port")->GetText(), "1000");
  EXPECT_EQ((*root)["Port"]->GetText(), "1000");
  EXPECT_EQ(root->FindChild("Missing"), nullptr);
  // The link to the parent is weak and resolves here because root is still held.
  EXPECT_EQ((*root)["List"]->GetParent(), root);

  // Config has five children and Flag has none; both cases must give null.
  EXPECT_EQ(root->GetSingleChild(), nullptr);
  EXPECT_EQ(root->FindChild("Flag")->GetSingleChild(), nullptr);
  EXPECT_EQ(Load("<Config><Only>x</Only></Config>")->GetSingleChild()->GetName(), "Only");
}

TEST(TreeBuilderTest, MissingChildIsNamedInError) {
  const auto root = Load("<Config/>");
  try {
    (*root)["MetadataServer"];
    // Reached only if the lookup did not throw.
    FAIL() << "no error";
  } catch (Error const& error) {
    EXPECT_EQ(error.GetCode(), 0x98001Bu);
    EXPECT_EQ(error.GetLine(), 37u);
    EXPECT_STREQ(error.GetFile().Get(), "common/xmlloader");
    EXPECT_STREQ(error.GetFunction().Get(), "operator[]");
    // The message is compared with its placeholder unfilled; the missing name is not part of this
    // string.
    EXPECT_STREQ(error.GetMessage().Get(), "No such tag name: %1%.");
  }
}

TEST(TreeBuilderTest, FindsRootInsideOtherElements) {
  // The first element of the root name becomes the root; what lies outside
  // it, also after its end, is left out.
  EXPECT_EQ(Show(*Load("<Outer><X>1</X><Config><A>2</A></Config><Config>3</Config><Y/></Outer>")),
            "Config{A=2}");
  EXPECT_EQ(Load("<Other><X/></Other>"), nullptr);
  // A malformed document gives no partial tree.
  EXPECT_THROW(Load("<Config><A>1</B></Config>"), Error);
}

TEST(TreeBuilderTest, SubtreeOutlivesRoot) {
  // The root is held only by a temporary that dies at the end of this statement. The child's weak
  // link then yields null, but B survives because A owns it.
  auto child = Load("<Config><A><B>1</B></A></Config>")->FindChild("A");
  EXPECT_EQ(child->GetParent(), nullptr);
  EXPECT_EQ(Show(*child), "A{B=1}");
}

class LoadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/tree_builder_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory.
    for (auto const& path : written_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(std::string const& name, std::string const& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before a test loads it. No NULs are written; the loader adds them.
    std::ofstream(path) << content;
    written_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> written_;
};

// The code and line of what loading the file throws, 0 when it loads.
std::pair<uint32_t, uint32_t> LoadFailure(std::string const& path) {
  try {
    // Only Error is turned into a result; another exception type would fail the test.
    LoadSectionFromFile(path, "Config");
  } catch (Error const& error) {
    return {error.GetCode(), error.GetLine()};
  }
  return {0, 0};
}

TEST_F(LoadFileTest, LoadsFileOrReportsWhyNot) {
  const auto good = Write("good.xml", "<Config><Threads>4</Threads></Config>\n");
  EXPECT_EQ(Show(*LoadSectionFromFile(good, "Config")), "Config{Threads=4}");
  // A well-formed document without the wanted root is not an error but gives null.
  EXPECT_EQ(LoadSectionFromFile(Write("other.xml", "<Other/>"), "Config"), nullptr);

  EXPECT_EQ(LoadFailure(dir_ + "/missing.xml").first, 0x980001u);
  // With no bytes in the file the parser sees just the two NULs, and a document without any
  // element is an error.
  EXPECT_EQ(LoadFailure(Write("empty.xml", "")), std::make_pair(0x98001Cu, 69u));
  EXPECT_EQ(LoadFailure(Write("broken.xml", "<Config><A>1</A>")).first, 0x98001Cu);
  // The text lies outside the root, where the tree ignores it, yet the load still has to fail.
  EXPECT_EQ(LoadFailure(Write("trailing.xml", "<Config/>text")).first, 0x98001Cu);
}

}  // namespace
}  // namespace Vardent::Xml
