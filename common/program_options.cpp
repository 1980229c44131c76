// Declaring, parsing, querying and listing program options.
#include "common/program_options.h"

#include <algorithm>
#include <string_view>

#include "common/exception.h"
#include "common/xmlloader.h"
#include "xml/section.h"

namespace Vardent {

namespace {

// Keeps two maps keyed by option name, one of declarations and one of text values. Options are
// declared first, since Set refuses unknown names; defaults, the command line and the
// configuration then all store through Set, so the integer check applies to each source and the
// last one wins. Reading and the missing check look only at whether a value is stored, so an empty
// value counts as given.
constexpr char kKeyPrefix[] = "--";
constexpr char kTrueText[] = "true";

// A plain range check accepts only ASCII digits and is defined for negative char values too,
// unlike std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, optionally after one "-"; a lone digit, never a lone "-".
bool IsInteger(std::string const& value) {
  if (value.empty()) return false;
  // "-12" is checked from index 1. A lone "-" is checked from index 0 and fails, because '-' is no
  // digit.
  const size_t first = value.size() > 1 && value.front() == '-' ? 1 : 0;
  return std::all_of(value.begin() + first, value.end(), IsDigit);
}

}  // namespace

void ProgramOptions::AddOption(std::string const& name, Option* option) {
  // Owned before the map is touched, so the option is freed even if the insertion throws.
  std::shared_ptr<Option> declaration(option);
  // Must come before the Set calls below, which look the name up here.
  options_[name] = declaration;
  // Tested first because a DefaultBoolOption is also a DefaultOption; in the other order "false"
  // would be stored as it stands, not as "0".
  if (auto const* on_off = dynamic_cast<DefaultBoolOption const*>(option)) {
    Set(name, on_off->GetDefault() == kTrueText ? "1" : "0");
  } else if (auto const* with_default = dynamic_cast<DefaultOption const*>(option)) {
    Set(name, with_default->GetDefault());
  }
}

void ProgramOptions::Set(std::string const& name, std::string const& value) {
  const auto declared = options_.find(name);
  if (declared == options_.end()) {
    VARDENT_THROW(0x980007, "common/program_options", 110, "Set<std::basic_string<char> >",
                  "no such option: '%1%'.", name);
  }
  if (dynamic_cast<NumberOption const*>(declared->second.get()) != nullptr && !IsInteger(value)) {
    VARDENT_THROW(0x980258, "common/program_options", 124, "Set<std::basic_string<char> >",
                  "Parameter '%1%' is not a number or is empty: '%2%'.", name, value);
  }
  values_[name] = value;
}

void ProgramOptions::ParseCommandLine(int& argc, char** argv) {
  for (auto const& [name, option] : options_) {
    const std::string key = kKeyPrefix + name;
    // Computed anew for each option, as argc drops whenever an argument is taken.
    char** const end = argv + argc;
    char** const found = std::find_if(argv, end, [&key](char const* argument) {
      return std::string_view(argument).starts_with(key);
    });
    if (found == end) continue;
    // Copied before the shift below overwrites this slot.
    const std::string argument = *found;
    std::copy(found + 1, end, found);
    --argc;
    // Keeps the null pointer after the last argument, as main receives it. The argument is already
    // gone if Set then throws.
    argv[argc] = nullptr;

    // Only the first "=" counts. "--config-file=a=b" has it at 13, the key's length, so the value
    // is "a=b"; "--helpme=1" has it at 8 while "--help" is 6 long, so nothing is set.
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      if (argument == key) Set(name, std::string());
    } else if (equals == key.size()) {
      Set(name, argument.substr(equals + 1));
    }
  }
}

std::string ProgramOptions::GetString(std::string const& name) const {
  const auto value = values_.find(name);
  if (value == values_.end()) {
    VARDENT_THROW(0x980032, "common/program_options", 87, "GetString",
                  "--%1% command line parameter not found.", name);
  }
  return value->second;
}

bool ProgramOptions::GetBool(std::string const& name) const {
  const std::string value = GetString(name);
  return value.empty() || value == kTrueText || Xml::ParseValue<uint32_t>(value) != 0;
}

void ProgramOptions::PrintOptions(std::ostream& stream) const {
  stream << "Options: " << std::endl;
  for (auto const& [name, option] : options_) {
    const bool optional = option->IsOptional();
    stream << '\t' << kKeyPrefix << (optional ? "[" : "") << name << ": "
           << option->GetDescription();
    // Prints the default as declared, so an on/off option shows "false" although "0" is stored.
    if (auto const* with_default = dynamic_cast<DefaultOption const*>(option.get())) {
      stream << " [default: " << with_default->GetDefault() << "]";
    }
    stream << (optional ? "]" : "") << std::endl;
  }
}

void ProgramOptions::PrintMissing(std::ostream& stream) const {
  stream << "Could not find options: " << std::endl;
  for (auto const& [name, option] : options_) {
    if (IsMissing(name, *option)) stream << '\t' << kKeyPrefix << name << std::endl;
  }
}

bool ProgramOptions::AllSpecified() const {
  return std::none_of(options_.begin(), options_.end(), [this](auto const& declared) {
    return IsMissing(declared.first, *declared.second);
  });
}

bool ProgramOptions::IsMissing(std::string const& name, Option const& option) const {
  return !option.IsOptional() && values_.find(name) == values_.end();
}

void ProgramOptionsModule::LoadConfiguration(Xml::Section const& section) {
  for (auto const& [name, option] : options_) {
    // Set may throw for a number option; options earlier in name order keep the values already
    // taken.
    if (auto const element = section.FindChild(name)) Set(name, element->GetText());
  }
}

}  // namespace Vardent
