// Option sets: command lines, values, listings and the configuration module.
#include "common/program_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "common/xmlloader.h"
#include "trace/formatter.h"

namespace Vardent {
namespace {

// The application's options, an integer option and one without a default.
void Declare(ProgramOptions& options, bool withRequired) {
  // The option set takes ownership of each new object, so nothing is deleted here.
  options.AddOption("config-file", new DefaultOption("path to configuration file", "config.xml"));
  options.AddOption("version", new DefaultBoolOption("print version of application", "false"));
  options.AddOption("usage", new DefaultBoolOption("print usage of application", "false"));
  options.AddOption("help", new DefaultBoolOption("print usage of application", "false"));
  options.AddOption("count", new NumberOption("how many"));
  // Has no default, so it counts as missing until a test sets it.
  if (withRequired) options.AddOption("name", new Option("who"));
}

// Every declared value, "-" for none.
std::string Values(ProgramOptions const& options) {
  std::string out;
  // A fixed list without "name", so the text has the same form whether or not that option was
  // declared.
  for (char const* name : {"config-file", "count", "help", "usage", "version"}) {
    std::string value = "-";
    try {
      // The quotes tell an empty value, '', from no value, which stays "-" because GetString
      // throws before the assignment.
      value = "'" + options.GetString(name) + "'";
    } catch (Error const&) {
    }
    out += std::string(out.empty() ? "" : " ") + name + "=" + value;
  }
  return out;
}

// Turns a thrown Error into its full text, code and place included, so one string comparison
// checks them all. An action that does not throw gives "".
std::string Render(std::function<void()> const& action) {
  try {
    action();
    return "";
  } catch (Error const& error) {
    return ErrorToText(error);
  }
}

// One case: the arguments passed in, those expected to stay, the values expected afterwards and
// the expected error text, empty for success.
struct CommandLine {
  std::vector<std::string> arguments;
  std::vector<std::string> remaining;
  std::string values;
  std::string error;
};

// The on/off options are declared with "false" but hold "0", as AddOption converts it; count has
// no default and so shows "-".
constexpr char kDefaults[] = "config-file='config.xml' count=- help='0' usage='0' version='0'";
// The part shared by each refusal of count; a case appends the quoted value and the final period.
constexpr char kNotNumber[] =
    "E:980258: common/program_options:124 (Set<std::basic_string<char> >) Parameter 'count' is "
    "not a number or is empty: ";

// Each case starts from a fresh option set. In {"--helpme=1", "--help"} the first argument that
// begins with the key is "--helpme=1": it is removed without effect, the search for help ends
// there, and "--help" stays in argv with help still '0'.
TEST(ProgramOptionsTest, ParsesCommandLines) {
  const CommandLine cases[] = {
      {{"prog"}, {"prog"}, kDefaults, ""},
      {{"prog", "--version"},
       {"prog"},
       "config-file='config.xml' count=- help='0' usage='0' version=''",
       ""},
      {{"prog", "--config-file=/x/y.xml"},
       {"prog"},
       "config-file='/x/y.xml' count=- help='0' usage='0' version='0'",
       ""},
      {{"prog", "--config-file=a=b"},
       {"prog"},
       "config-file='a=b' count=- help='0' usage='0' version='0'",
       ""},
      {{"prog", "--config-file"},
       {"prog"},
       "config-file='' count=- help='0' usage='0' version='0'",
       ""},
      // Each option takes one argument per parse; the last value given wins.
      {{"prog", "--help=1", "--help=2"},
       {"prog", "--help=2"},
       "config-file='config.xml' count=- help='1' usage='0' version='0'",
       ""},
      {{"prog", "foo", "--usage=true", "bar", "--version=0"},
       {"prog", "foo", "bar"},
       "config-file='config.xml' count=- help='0' usage='true' version='0'",
       ""},
      // Unknown arguments stay; one that begins with a key is taken and ignored.
      {{"prog", "-v", "--other=1", "foo", "--"},
       {"prog", "-v", "--other=1", "foo", "--"},
       kDefaults,
       ""},
      {{"prog", "--helpme"}, {"prog"}, kDefaults, ""},
      {{"prog", "--helpme=1", "--help"}, {"prog", "--help"}, kDefaults, ""},
      // Integer options.
      {{"prog", "--count=-12"},
       {"prog"},
       "config-file='config.xml' count='-12' help='0' usage='0' version='0'",
       ""},
      {{"prog", "--count=0042"},
       {"prog"},
       "config-file='config.xml' count='0042' help='0' usage='0' version='0'",
       ""},
      {{"prog", "--count=7", "--count"},
       {"prog", "--count"},
       "config-file='config.xml' count='7' help='0' usage='0' version='0'",
       ""},
      {{"prog", "--count"}, {"prog"}, kDefaults, std::string(kNotNumber) + "''."},
      {{"prog", "--count=-"}, {"prog"}, kDefaults, std::string(kNotNumber) + "'-'."},
      {{"prog", "--count=+5"}, {"prog"}, kDefaults, std::string(kNotNumber) + "'+5'."},
      {{"prog", "--count=5-"}, {"prog"}, kDefaults, std::string(kNotNumber) + "'5-'."},
      {{"prog", "--count=1.5"}, {"prog"}, kDefaults, std::string(kNotNumber) + "'1.5'."},
      {{"prog", "--count=1 2"}, {"prog"}, kDefaults, std::string(kNotNumber) + "'1 2'."},
  };
  for (CommandLine const& c : cases) {
    std::string trace;
    for (auto const& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    ProgramOptions options;
    Declare(options, false);
    // A writable copy, since the parser takes char**. It must not change size once the pointers
    // below are taken, or they could dangle.
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    // Mirrors main's argv, whose entry at argc is null; argc below does not count it.
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    // argc is captured by reference, so the removal is visible even when the parse ends in an
    // exception; the refused count cases still expect only "prog" to remain.
    EXPECT_EQ(Render([&] { options.ParseCommandLine(argc, argv.data()); }), c.error);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc), c.remaining);
    // Checks that the terminator moved forward together with the remaining arguments.
    EXPECT_EQ(argv[argc], nullptr);
    // Also runs after a refused value, which must leave count without one.
    EXPECT_EQ(Values(options), c.values);
  }
}

TEST(ProgramOptionsTest, ReadsBooleans) {
  // The empty text is what a bare "--flag" stores. "True" is false because the comparison with
  // "true" is case-sensitive and the text is no number.
  const std::pair<char const*, bool> cases[] = {
      {"", true},   {"true", true},   {"1", true},    {"2", true},     {"-1", true},
      {"0", false}, {"false", false}, {"yes", false}, {"True", false},
  };
  for (auto const& [value, expected] : cases) {
    ProgramOptions options;
    options.AddOption("flag", new BoolOption("a flag"));
    options.Set("flag", value);
    EXPECT_EQ(options.GetBool("flag"), expected) << value;
  }
  ProgramOptions options;
  options.AddOption("on", new DefaultBoolOption("d", "true"));
  // Only the exact default "true" turns the option on, so "yes" is stored as "0", without an
  // error.
  options.AddOption("off", new DefaultBoolOption("d", "yes"));
  EXPECT_EQ(options.GetString("on"), "1");
  EXPECT_EQ(options.GetString("off"), "0");
}

TEST(ProgramOptionsTest, ReportsUnknownAndMissingOptions) {
  ProgramOptions options;
  Declare(options, true);
  EXPECT_FALSE(options.AllSpecified());
  // GetBool reads through GetString, so the error names GetString as its place.
  EXPECT_EQ(Render([&] { options.GetBool("name"); }),
            "E:980032: common/program_options:87 (GetString) --name command line parameter not "
            "found.");
  EXPECT_EQ(Render([&] { options.Set("nosuch", "1"); }),
            "E:980007: common/program_options:110 (Set<std::basic_string<char> >) no such "
            "option: 'nosuch'.");

  std::ostringstream missing;
  options.PrintMissing(missing);
  // Lists count before name, the order of the map's keys, not that of declaration. The options
  // with defaults already hold values and do not appear.
  EXPECT_EQ(missing.str(), "Could not find options: \n\t--count\n\t--name\n");

  options.Set("name", "x");
  options.Set("count", "3");
  EXPECT_TRUE(options.AllSpecified());
  // An empty set has nothing that could be missing.
  EXPECT_TRUE(ProgramOptions().AllSpecified());
}

TEST(ProgramOptionsTest, PrintsUsage) {
  ProgramOptions options;
  options.AddOption("config-file", new DefaultOption("path to configuration file", "config.xml"));
  options.AddOption("version", new DefaultBoolOption("print version of application", "false"));
  options.AddOption("usage", new DefaultBoolOption("print usage of application", "false"));
  options.AddOption("help", new DefaultBoolOption("print usage of application", "false"));
  options.AddOption("limit", new NumberOption("upper bound"));
  // Only limit lacks a value here, as the other options received their defaults when declared.
  EXPECT_FALSE(options.AllSpecified());
  std::ostringstream usage;
  options.PrintOptions(usage);
  // Sorted by name, with the defaults as declared: help shows "false" although it holds "0". The
  // number option has no default and so no bracket.
  EXPECT_EQ(usage.str(),
            "Options: \n"
            "\t--config-file: path to configuration file [default: config.xml]\n"
            "\t--help: print usage of application [default: false]\n"
            "\t--limit: upper bound\n"
            "\t--usage: print usage of application [default: false]\n"
            "\t--version: print version of application [default: false]\n");
}

// No kind of the set is optional; a program may declare its own.
class OptionalOption : public DefaultOption {
 public:
  // Option is a virtual base without a default constructor, so the most derived class must
  // initialise it itself; the description given to DefaultOption is not used for that base here.
  OptionalOption(std::string const& description, std::string const& defaultValue)
      : Option(description), DefaultOption(description, defaultValue) {}
  bool IsOptional() const override { return true; }
};
// Optional and without a default, so it is the case that can lack a value and still not be
// missing.
class OptionalPlainOption : public Option {
 public:
  using Option::Option;
  bool IsOptional() const override { return true; }
};

// level holds its default, tag holds nothing, yet both pass AllSpecified because IsMissing asks
// IsOptional first. The brackets around an optional entry enclose name, description and default.
TEST(ProgramOptionsTest, OptionalOptionsAreBracketedAndNeverMissing) {
  ProgramOptions options;
  options.AddOption("level", new OptionalOption("log level", "3"));
  options.AddOption("tag", new OptionalPlainOption("free tag"));
  EXPECT_TRUE(options.AllSpecified());
  std::ostringstream usage;
  options.PrintOptions(usage);
  EXPECT_EQ(usage.str(),
            "Options: \n"
            "\t--[level: log level [default: 3]]\n"
            "\t--[tag: free tag]\n");
  std::ostringstream missing;
  options.PrintMissing(missing);
  EXPECT_EQ(missing.str(), "Could not find options: \n");
}

std::shared_ptr<Xml::Section> Service(std::string const& content) {
  std::string text = "<MetadataServer>" + content + "</MetadataServer>";
  // Counted in the size passed below, as they are added before it is read.
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

// Follows one module through its life: registered while it exists, filled from the command line,
// then overridden by the configuration. Instance is null before and after the inner scope, which
// shows that the registration ends with the object.
TEST(ProgramOptionsModuleTest, TakesValuesFromServiceSection) {
  EXPECT_EQ(ProgramOptionsModule::Instance(), nullptr);
  {
    ProgramOptionsModule module;
    EXPECT_EQ(ProgramOptionsModule::Instance(), &module);
    Declare(module, false);
    // Held in std::string objects because argv needs writable characters, which a string literal
    // does not give.
    std::string program = "prog";
    std::string argument = "--config-file=/cmd.xml";
    char* argv[] = {program.data(), argument.data(), nullptr};
    int argc = 2;
    module.ParseCommandLine(argc, argv);

    // The configuration comes second and so replaces "/cmd.xml". Of the two config-file children
    // the first is used, and the undeclared one causes no error because only declared names are
    // looked up.
    module.LoadConfiguration(
        *Service("<config-file>/etc/other.xml</config-file><config-file>/second.xml</config-file>"
                 "<undeclared>1</undeclared><help>1</help>"));
    EXPECT_EQ(module.GetString("config-file"), "/etc/other.xml");
    EXPECT_TRUE(module.GetBool("help"));

    // Configuration text passes the same integer check as the command line, so the message is the
    // same.
    EXPECT_EQ(Render([&] { module.LoadConfiguration(*Service("<count>x</count>")); }),
              std::string(kNotNumber) + "'x'.");
  }
  EXPECT_EQ(ProgramOptionsModule::Instance(), nullptr);
}

}  // namespace
}  // namespace Vardent
