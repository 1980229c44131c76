// Parse throughput of a configuration-like document of about 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "common/buffer.h"
#include "xml/sax_parser.h"

namespace Vardent::Xml {
namespace {

constexpr size_t kDocumentSize = 1 << 20;

// Counts what it is given, so that no event can be optimised away.
class CountingHandler final : public sax_handler {
 public:
  void StartDocument() override {}
  void EndDocument() override {}
  void StartElement(std::string const& name) override { bytes_ += name.size(); }
  void EndElement(std::string const& name) override { bytes_ += name.size(); }
  void Attribute(std::string const& name, std::string const& value) override {
    bytes_ += name.size() + value.size();
  }
  void Characters(std::string const& text) override { bytes_ += text.size(); }

  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// Sections of settings as the service's configuration has them, repeated
// until the document reaches kDocumentSize, then the two terminating NULs.
std::string MakeDocument() {
  // This opens two elements that stay open across all the sections; the text appended after the
  // loop closes them.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n<CorvaneConfiguration>\n"
      "  <MetadataServer>\n";
  // The size is tested only between sections, so no Server element is cut off and the document
  // ends slightly above kDocumentSize.
  for (int i = 0; text.size() < kDocumentSize; ++i) {
    const std::string n = std::to_string(i);
    // Each section mixes both quote styles, a comment, CDATA, named and numeric references and an
    // empty element, so one pass covers most token kinds. The number n makes the sections differ.
    text += "    <Server id=\"" + n +
            "\" role='slave'>\n"
            "      <!-- peer " +
            n +
            " -->\n"
            "      <Host>10.0." +
            std::to_string(i % 256) + ".1:5100" + n +
            "</Host>\n"
            "      <Timeout><Seconds>30</Seconds><Milliseconds>500</Milliseconds></Timeout>\n"
            "      <Path><![CDATA[/var/lib/corvane/journal " +
            n +
            "]]></Path>\n"
            "      <Note>fragments &lt; chunks &amp; N &#x2264; 16</Note>\n"
            "      <Options><Item>1</Item><Item>2</Item><Verbose/></Options>\n"
            "    </Server>\n";
  }
  text += "  </MetadataServer>\n</CorvaneConfiguration>\n";
  // The terminators must be counted in size(), because the buffer is built from it; the NUL that
  // std::string keeps behind its data is not.
  text.append(2, '\0');
  return text;
}

void BM_ParseConfiguration(benchmark::State& state) {
  // Built once, outside the timed loop, so only parsing is measured.
  const std::string document = MakeDocument();
  const ConstBuffer buffer(document.data(), document.size());
  for (auto _ : state) {
    // A new handler starts each pass with a count of zero.
    CountingHandler handler;
    Parse(buffer, handler);
    benchmark::DoNotOptimize(handler.bytes());
  }
  // The library divides this total by the elapsed time to report bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ParseConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent::Xml
