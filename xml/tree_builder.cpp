// Builds the configuration tree from the parser's events; loads configuration files.
#include "xml/tree_builder.h"

#include <fcntl.h>

#include "common/allocator.h"
#include "common/buffer.h"
#include "common/exception.h"
#include "common/file_lx.h"
#include "xml/sax_parser.h"

namespace Vardent::Xml {

namespace {

// Elements outside the root element (before it, or after it when the root
// lies nested in another element) are ignored, as is their text.
class ParserHandler : public sax_handler {
 public:
  explicit ParserHandler(std::string const& rootName) : root_name_(rootName) {}

  std::shared_ptr<Section> const& GetRoot() const { return root_; }

  void StartDocument() override {}
  void EndDocument() override {}
  void Attribute(std::string const&, std::string const&) override {}

  void StartElement(std::string const& name) override {
    if (current_) {
      auto child = std::make_shared<Section>(name, current_);
      current_->AddChild(child);
      current_ = std::move(child);
    } else if (!root_ && name == root_name_) {
      root_ = std::make_shared<Section>(name, nullptr);
      current_ = root_;
    }
  }

  // A mismatched end tag leaves its element open: what follows still goes
  // into it.
  void EndElement(std::string const& name) override {
    if (current_ && current_->GetName() == name) current_ = current_->GetParent();
  }

  void Characters(std::string const& text) override {
    if (current_ && !text.empty()) current_->AppendText(text);
  }

 private:
  std::string root_name_;
  std::shared_ptr<Section> root_;     // null until the root element starts
  std::shared_ptr<Section> current_;  // null outside the root element
};

// Holds a shared lock on a file for one scope.
class SharedFileLock {
 public:
  explicit SharedFileLock(File& file) : file_(file) { file_.LockShared(); }
  ~SharedFileLock() {
    try {
      file_.Unlock();
    } catch (Error const&) {
      // Closing the file releases the lock as well.
    }
  }
  SharedFileLock(SharedFileLock const&) = delete;
  SharedFileLock& operator=(SharedFileLock const&) = delete;

 private:
  File& file_;
};

// The parser needs the document followed by two NUL bytes.
constexpr uint64_t kTerminatorSize = 2;

}  // namespace

std::shared_ptr<Section> LoadSectionFromFile(std::string const& path, std::string const& rootName) {
  LinuxFile file(path, O_RDONLY);
  SharedFileLock lock(file);
  const uint64_t size = file.GetSize();
  AllocatedBuffer buffer(size + kTerminatorSize);
  file.Read(0, buffer.GetSubBuffer(0, size));
  char* const bytes = static_cast<char*>(buffer.GetData());
  for (uint64_t i = 0; i < kTerminatorSize; ++i) bytes[size + i] = '\0';
  return LoadSectionFromBuffer(ConstBuffer(buffer), rootName);
}

std::shared_ptr<Section> LoadSectionFromBuffer(ConstBuffer const& buffer,
                                               std::string const& rootName) {
  ParserHandler handler(rootName);
  Parse(buffer, handler);
  return handler.GetRoot();
}

}  // namespace Vardent::Xml
