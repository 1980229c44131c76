// The open-files limit that ProcessLimits applies, checked in forked children.
#include "common/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/error_values_test_util.h"
#include "common/exception.h"
#include "xml/tree_builder.h"

namespace Vardent {
namespace {

// Every limit below stays under this, so a child may set it up without
// privilege.
constexpr rlim_t kNeededHardLimit = 8192;

std::shared_ptr<Xml::Section> Service(const std::string& content) {
  // The content becomes the children of the service element, so "" gives a section without
  // "MaxFiles".
  std::string text = "<MetadataServer>" + content + "</MetadataServer>";
  // Appended before size() is taken, so the two zero bytes are part of the buffer handed to the
  // loader.
  text.append(2, '\0');
  return Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer");
}

// What a child saw: the limits after Start, or the error Start threw.
struct Outcome {
  // Both limits are 0 when Start threw, because the child then writes "0 0" in their place.
  rlim_t soft = 0;
  rlim_t hard = 0;
  uint32_t code = 0;  // 0: Start succeeded
  uint32_t line = 0;
  // The cause fields describe the first error value nested in the thrown one, here the system
  // error.
  uint32_t causeCode = 0;
  uint32_t causeLine = 0;
  std::string file;
  std::string function;
  std::string message;
  std::string causeFile;
  std::string causeFunction;
};

// Turns a null text into an empty one, since a std::string cannot be built from a null pointer.
std::string TextOf(const Trace::Text& text) { return text.Get() == nullptr ? "" : text.Get(); }

// In a child, since lowering the hard limit cannot be undone: sets the limits
// to soft/hard, loads each section in turn, updates with `update` when given,
// starts the module and reports the result through a pipe.
Outcome RunInChild(rlim_t soft, rlim_t hard, const std::vector<std::string>& loads,
                   const std::optional<std::string>& update) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ostringstream report;
    const rlimit setup{soft, hard};
    // The child reports trouble through its exit status, 2 here and 3 for a short write, because a
    // failed expectation recorded in the child would not reach the parent's test result.
    if (setrlimit(RLIMIT_NOFILE, &setup) != 0) _exit(2);
    try {
      ProcessLimits limits;
      // Loaded in order into the same module, so a later section without "MaxFiles" shows whether
      // the earlier value survives.
      for (const std::string& load : loads) limits.LoadConfiguration(*Service(load));
      if (update) limits.UpdateConfiguration(*Service(*update));
      limits.Start();
      rlimit after{};
      getrlimit(RLIMIT_NOFILE, &after);
      // Six numbers on one line, in the order the parent reads them: soft, hard, code, line, cause
      // code, cause line. No text lines follow on success, so the parent's strings stay empty.
      report << after.rlim_cur << ' ' << after.rlim_max << " 0 0 0 0\n";
    } catch (const Error& error) {
      const std::vector<Error> causes = testing::ErrorValues(error);
      // A default Error stands in when there is no cause, so the report keeps its shape and the
      // comparison in the parent fails instead of the child crashing.
      const Error cause = causes.empty() ? Error() : causes.front();
      report << "0 0 " << error.GetCode() << ' ' << error.GetLine() << ' ' << cause.GetCode() << ' '
             << cause.GetLine() << '\n'
             << TextOf(error.GetFile()) << '\n'
             << TextOf(error.GetFunction()) << '\n'
             << TextOf(error.GetMessage()) << '\n'
             << TextOf(cause.GetFile()) << '\n'
             << TextOf(cause.GetFunction()) << '\n';
    }
    const std::string text = report.str();
    const bool written = write(fds[1], text.data(), text.size()) == ssize_t(text.size());
    // Leaves without running exit handlers or destructors, which belong to the test process the
    // child was copied from.
    _exit(written ? 0 : 3);
  }
  // The parent must drop its own write end: while it is open, read would never report end of file
  // and the loop below would not finish.
  close(fds[1]);
  std::string text;
  char buffer[512];
  // One read may return only part of the report, so pieces are joined until end of file or an
  // error.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot be stuck writing to a full pipe
  // while the parent waits for it. This also reaps the child.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Outcome outcome;
  std::istringstream in(text);
  in >> outcome.soft >> outcome.hard >> outcome.code >> outcome.line >> outcome.causeCode >>
      outcome.causeLine;
  // Drops the newline after the sixth number; without this the first getline would return an empty
  // line and shift each text by one field.
  in.ignore(1);
  std::getline(in, outcome.file);
  std::getline(in, outcome.function);
  std::getline(in, outcome.message);
  std::getline(in, outcome.causeFile);
  std::getline(in, outcome.causeFunction);
  return outcome;
}

class ProcessLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own_), 0);
    // A process without privilege may lower its hard limit but not raise it, so the 8192 cases
    // need at least that much here.
    if (own_.rlim_max < kNeededHardLimit) GTEST_SKIP() << "hard limit " << own_.rlim_max;
  }

  rlimit own_{};
};

// Each case runs in its own child, so the limits one case sets do not carry over to the next. In
// "higher hard limit drops", 1024/8192 with 4096 ends as 4096/4096, while "equal" starts at
// 4096/8192 and returns early, keeping the 8192.
TEST_F(ProcessLimitsTest, AppliesMaxFilesAtStart) {
  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    std::vector<std::string> loads;
    // When given, applied between the loads and Start; the last case expects the loaded 2048, not
    // the updated 4096.
    std::optional<std::string> update;
    rlim_t wantSoft;
    rlim_t wantHard;
  };
  const std::vector<Case> cases = {
      {"no MaxFiles", 1024, 4096, {""}, {}, 1024, 4096},
      {"MaxFiles 0", 1024, 4096, {"<MaxFiles>0</MaxFiles>"}, {}, 1024, 4096},
      {"text without a number", 1024, 4096, {"<MaxFiles>abc</MaxFiles>"}, {}, 1024, 4096},
      {"raise", 1024, 4096, {"<MaxFiles>4096</MaxFiles>"}, {}, 4096, 4096},
      {"leading number", 1024, 4096, {"<MaxFiles>2048 files</MaxFiles>"}, {}, 2048, 2048},
      {"higher hard limit drops", 1024, 8192, {"<MaxFiles>4096</MaxFiles>"}, {}, 4096, 4096},
      {"already high enough", 8192, 8192, {"<MaxFiles>4096</MaxFiles>"}, {}, 8192, 8192},
      {"equal", 4096, 8192, {"<MaxFiles>4096</MaxFiles>"}, {}, 4096, 8192},
      {"absent element keeps the value",
       1024,
       8192,
       {"<MaxFiles>2048</MaxFiles>", ""},
       {},
       2048,
       2048},
      {"update changes nothing",
       1024,
       8192,
       {"<MaxFiles>2048</MaxFiles>"},
       "<MaxFiles>4096</MaxFiles>",
       2048,
       2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunInChild(c.soft, c.hard, c.loads, c.update);
    // The message is printed on failure, so a Start that threw in the child explains itself here.
    EXPECT_EQ(outcome.code, 0u) << outcome.message;
    EXPECT_EQ(outcome.soft, c.wantSoft);
    EXPECT_EQ(outcome.hard, c.wantHard);
  }
}

TEST_F(ProcessLimitsTest, RefusedLimitFailsWithTheSystemError) {
  // Beyond nr_open the hard limit is refused with EPERM even to a privileged
  // process.
  uint64_t nrOpen = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
  // Zero means that the file could not be read. The upper bound keeps nrOpen + 1 within the
  // module's 32-bit value: 4294967294 still works, as its successor is 4294967295.
  if (nrOpen == 0 || nrOpen >= UINT32_MAX) GTEST_SKIP() << "nr_open " << nrOpen;
  const Outcome outcome =
      RunInChild(1024, 4096, {"<MaxFiles>" + std::to_string(nrOpen + 1) + "</MaxFiles>"}, {});
  EXPECT_EQ(outcome.code, 0x980898u);
  // Reading and setting the limits fail with the same code, so this number is what tells the
  // setting step apart.
  EXPECT_EQ(outcome.line, 46u);
  EXPECT_EQ(outcome.file, "common/process_limits");
  EXPECT_EQ(outcome.function, "Start");
  EXPECT_EQ(outcome.message,
            "Failed to set the maximum file descriptor number that can be opened by this "
            "process: %1%.");
  EXPECT_EQ(outcome.causeCode, static_cast<uint32_t>(EPERM));
  EXPECT_EQ(outcome.causeLine, 46u);
  EXPECT_EQ(outcome.causeFile, "common/process_limits");
  EXPECT_EQ(outcome.causeFunction, "Start");
}

}  // namespace
}  // namespace Vardent
