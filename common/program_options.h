// Command-line option sets, and the module that also takes values from the configuration.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "common/module.h"

namespace Vardent {

// A declared option: its description. Never optional unless a kind says so
// (none does).
class Option {
 public:
  explicit Option(std::string description) : description_(std::move(description)) {}
  virtual bool IsOptional() const { return false; }
  virtual ~Option() = default;

  std::string const& GetDescription() const { return description_; }

 private:
  std::string description_;
};

// An option with a default, which it receives as its value when declared.
class DefaultOption : public virtual Option {
 public:
  DefaultOption(std::string description, std::string defaultValue)
      : Option(std::move(description)), default_(std::move(defaultValue)) {}

  std::string const& GetDefault() const { return default_; }

 private:
  std::string default_;
};

// An on/off option.
class BoolOption : public virtual Option {
 public:
  explicit BoolOption(std::string description) : Option(std::move(description)) {}
};

// An on/off option with a default: "true" means on, any other default off.
class DefaultBoolOption : public DefaultOption, public BoolOption {
 public:
  DefaultBoolOption(std::string const& description, std::string const& defaultValue)
      : Option(description), DefaultOption(description, defaultValue), BoolOption(description) {}
};

// An option whose values must be integers: digits, optionally after a "-".
class NumberOption : public virtual Option {
 public:
  explicit NumberOption(std::string description) : Option(std::move(description)) {}
};

// Declared options and the text values they received, from the command line
// ("--name" or "--name=value"), from defaults or, for the module, from the
// service section. Listings run in byte-wise order of the names. Used by the
// main thread only.
class ProgramOptions {
 public:
  // Declares an option, replacing an earlier one of that name; takes
  // ownership. An option with a default gets its value now ("1" or "0" for an
  // on/off option).
  void AddOption(std::string const& name, Option* option);

  // Gives a declared option a value; the last value wins. Throws 0x980007
  // for an undeclared name and 0x980258 for a NumberOption value that is not
  // an integer, leaving the value unchanged.
  void Set(std::string const& name, std::string const& value);

  // Takes the declared options out of argv[0..argc): for each option, in name
  // order, the first argument that begins with "--" and the name is removed
  // (argc drops, later arguments move forward) and, when it is exactly the
  // key or the key followed by "=" and a value, sets the option (empty value
  // without "="). An argument that merely begins with the key (--helpx) is
  // removed without effect. Other arguments, and second occurrences, stay.
  void ParseCommandLine(int& argc, char** argv);

  // The value; throws 0x980032 "--%1% command line parameter not found."
  // when the option has none.
  std::string GetString(std::string const& name) const;
  // True for the empty value, "true" and any non-zero number; false for "0",
  // "false" and any other text.
  bool GetBool(std::string const& name) const;

  // "Options: " and one line per option, for usage and help.
  void PrintOptions(std::ostream& stream) const;
  // "Could not find options: " and one line per option that lacks a value.
  void PrintMissing(std::ostream& stream) const;
  // Whether every option that is not optional has a value.
  bool AllSpecified() const;

 private:
  friend class ProgramOptionsModule;

  bool IsMissing(std::string const& name, Option const& option) const;

  std::map<std::string, std::string> values_;
  std::map<std::string, std::shared_ptr<Option>> options_;
};

// The option set of the module chain: the application declares its options
// and parses the command line into it; the configuration's service section
// may then replace values with its direct children of the options' names.
class ProgramOptionsModule : public Module<ProgramOptionsModule>, public ProgramOptions {
 public:
  // For each declared option, the first child of its name, when present,
  // becomes its value; children of other names are ignored.
  void LoadConfiguration(Xml::Section const& section) override;

  void Start() {}
  void Stop() {}
};

}  // namespace Vardent
