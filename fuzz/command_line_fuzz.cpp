// The command line: which arguments the options take out, the values they
// receive and the arguments left, against the rules worked out here.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exception.h"
#include "common/program_options.h"
#include "fuzz/fuzz_check.h"

namespace {

using Vardent::Fuzz::Check;

// The program name counts towards this, so at most 63 pieces of the input become arguments and the
// rest is dropped.
constexpr size_t kMaxArguments = 64;
constexpr uint32_t kNotANumber = 0x980258;

// kDefault and kBool options hold a value before any argument is read. kPlain and kNumber have
// none until an argument gives one.
enum class Kind { kPlain, kDefault, kBool, kNumber };
struct Declared {
  const char* name;
  Kind kind;
};
// In name order, as the options take their arguments.
constexpr Declared kOptions[] = {
    {"config-file", Kind::kDefault}, {"count", Kind::kNumber}, {"help", Kind::kBool},
    {"name", Kind::kPlain},          {"usage", Kind::kBool},   {"version", Kind::kBool},
};

// Takes one leading minus but no plus, and refuses an empty text or a lone "-". There is no range
// limit: a digit run of any length passes.
bool IsInteger(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are the input's NUL-separated pieces, after a program name.
  std::vector<std::string> arguments = {"program"};
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The "<=" keeps the empty piece after a final NUL, so "a\0" gives "a" and "", and an empty
  // input gives one empty argument. The last piece moves start past the size, which ends the loop.
  for (size_t start = 0; start <= input.size() && arguments.size() < kMaxArguments;) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    arguments.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  Vardent::ProgramOptions options;
  std::map<std::string, std::string> expected_values;
  for (const Declared& option : kOptions) {
    switch (option.kind) {
      case Kind::kPlain:
        options.AddOption(option.name, new Vardent::Option("plain"));
        break;
      case Kind::kDefault:
        options.AddOption(option.name, new Vardent::DefaultOption("with default", "config.xml"));
        expected_values[option.name] = "config.xml";
        break;
      case Kind::kBool:
        options.AddOption(option.name, new Vardent::DefaultBoolOption("on/off", "false"));
        // The default is declared as "false" but must read back as "0", whereas a value from the
        // command line must read back exactly as written.
        expected_values[option.name] = "0";
        break;
      case Kind::kNumber:
        options.AddOption(option.name, new Vardent::NumberOption("number"));
        break;
    }
  }

  // Each option, in name order, takes out the first argument that begins
  // with "--" and its name; only the exact key, or the key, "=" and a value,
  // gives it a value. A value that is no integer stops a number option.
  std::vector<std::string> expected_left = arguments;
  std::optional<uint32_t> expected_failure;
  for (const Declared& option : kOptions) {
    const std::string key = std::string("--") + option.name;
    size_t found = 0;
    while (found < expected_left.size() &&
           !std::string_view(expected_left[found]).starts_with(key)) {
      ++found;
    }
    if (found == expected_left.size()) continue;
    const std::string argument = expected_left[found];
    // The argument goes before its value is looked at. "--counter=5" begins with "--count", so it
    // is taken and sets nothing, and a later "--count=5" stays among the arguments left.
    expected_left.erase(expected_left.begin() + static_cast<std::ptrdiff_t>(found));
    std::optional<std::string> value;
    // A bare key gives an empty value, not a missing one: it replaces a default, switches a bool
    // on and fails a number.
    if (argument == key) value = std::string();
    // The size test comes first so that the index stays inside the text. Only the first "="
    // separates: "--name=a=b" gives "a=b".
    if (argument.size() > key.size() && argument[key.size()] == '=') {
      value = argument.substr(key.size() + 1);
    }
    if (!value) continue;
    if (option.kind == Kind::kNumber && !IsInteger(*value)) {
      expected_failure = kNotANumber;
      // The bad argument is already out, but the options later in name order take nothing, so a
      // "--help" stays among the arguments left.
      break;
    }
    expected_values[option.name] = *value;
  }

  // The pointers lead into the strings of arguments, which must therefore stay unchanged until the
  // last comparison. expected_left is a separate copy.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  std::optional<uint32_t> failure;
  try {
    options.ParseCommandLine(argc, argv.data());
  } catch (const Vardent::Error& error) {
    failure = error.GetCode();
  }
  // These checks also run after a failed parse, so argc and argv must reflect the arguments taken
  // up to the failure.
  Check(failure == expected_failure, "only a number option's bad value fails the parse");
  Check(argc == static_cast<int>(expected_left.size()), "the count drops by the arguments taken");
  for (int i = 0; i < argc; ++i)
    Check(expected_left[i] == argv[i], "the other arguments stay in order");
  Check(argv[argc] == nullptr, "the arguments end with a null");

  for (const Declared& option : kOptions) {
    const auto expected = expected_values.find(option.name);
    std::optional<std::string> value;
    try {
      value = options.GetString(option.name);
    } catch (const Vardent::Error& error) {
      Check(error.GetCode() == 0x980032, "a missing value fails as not found");
    }
    Check(value.has_value() == (expected != expected_values.end()),
          "an option has a value when given one");
    if (value) Check(*value == expected->second, "an option has the value given last");
    if (value && option.kind == Kind::kBool) {
      // Only these four texts have a fixed meaning here. For another one, such as "yes", GetBool
      // is not called.
      if (value->empty() || *value == "true")
        Check(options.GetBool(option.name), "empty and true are on");
      if (*value == "0" || *value == "false")
        Check(!options.GetBool(option.name), "0 and false are off");
    }
  }
  Check(options.AllSpecified() ==
            (expected_values.count("name") != 0 && expected_values.count("count") != 0),
        "all are specified when the options without default have values");
  return 0;
}
