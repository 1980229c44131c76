// mds_load: drives a running metadata server with a seeded mix of namespace
// changes and queries over N connections, D requests in flight on each, and
// prints throughput and latency percentiles for changes and queries apart.
//
//   mds_load [--host=127.0.0.1] [--port=8720] [--connections=1] [--depth=1]
//            [--count=C] [--seconds=S] [--changes=50] [--seed=1] [--prefix=load]
//            [--tls-ca=ca.pem --tls-cert=client.pem --tls-key=client.key]
//            [--fill=1] [--dirs=1] [--prepare=0] [--gather=1] [--outcomes=FILE]
//   mds_load --help
//
// --changes is the share of changes in percent; the run ends after --count
// requests or --seconds, whichever comes first; with only one of them given
// only that one ends it, with neither it lasts 10 s. Each connection works in a
// folder of names of its own below --prefix, so runs with distinct prefixes
// (the default takes the current time) never meet. --fill=1 makes every
// change a create, to grow a namespace. --dirs=0 makes no directories (no
// change removes one), their share going to creates, so that every name a
// run made can be dropped again. --prepare=N creates N files on each
// connection before the run begins, so that queries find files. --gather=1
// makes a connection read every answer already received before it sends
// again, and send the requests that replace them in one write, as pipelining
// clients do; without it each request is its own send as its answer's
// replacement. --outcomes=FILE writes FILE at the end with a line per change,
// each connection's in the order their answers came: its result code ("0"
// when acknowledged, "0x" and hex digits when refused, "-" when the
// connection failed first), what it did (create, set-fragment, rename, drop,
// mkdir) and the name it worked on, a rename also the new name; so that a
// soak can tell which names the server owes and which it refused.
//
// Exit status: 0 when every request succeeded, 1 when a connection failed,
// 2 on a bad argument or an outcomes file that cannot be written, 3 when
// some request was answered with an error code; the last line counts those
// by code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/mds_wire.h"

namespace Vardent::Tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kN = 3;
constexpr uint8_t kK = 2;
constexpr uint8_t kQ = 2;
constexpr uint32_t kFragmentSize = 2 * 65536;
constexpr uint32_t kPhysical = 3 * 65536;
// A file takes no more fragments than this; a SetFragment picked for a full
// file drops it instead.
constexpr uint32_t kMostFragments = 64;
constexpr auto kIoTimeout = std::chrono::seconds(30);

constexpr double kDefaultSeconds = 10;

constexpr int kConnectionFailed = 1;
constexpr int kBadArgument = 2;
constexpr int kRequestsFailed = 3;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8720;
  int connections = 1;
  int depth = 1;
  uint64_t count = 0;  // 0: no limit
  double seconds = 0;  // 0: no limit
  int changes = 50;
  uint64_t seed = 1;
  std::string prefix;
  TlsClient tls;
  bool useTls = false;
  bool fill = false;
  bool dirs = true;
  uint64_t prepare = 0;
  bool gather = false;
  std::string outcomes;  // empty: none written
};

constexpr char kUsage[] =
    "usage: mds_load [--host=ADDRESS] [--port=P] [--connections=N] [--depth=D] [--count=C]\n"
    "                [--seconds=S] [--changes=PERCENT] [--seed=S] [--prefix=NAME]\n"
    "                [--tls-ca=FILE [--tls-cert=FILE --tls-key=FILE]] [--fill=1] [--prepare=N]\n"
    "                [--dirs=0] [--gather=1] [--outcomes=FILE]\n"
    "Drives a running metadata server and prints ops/s and p50/p99/p99.9 latency of\n"
    "changes and queries apart.\n"
    "  --host         the server's numeric IPv4 address (default 127.0.0.1)\n"
    "  --port         its port (default 8720)\n"
    "  --connections  connections, each a thread (default 1)\n"
    "  --depth        requests in flight on each connection (default 1)\n"
    "  --count        end after this many requests\n"
    "  --seconds      end after this long; with neither --count nor --seconds, 10 s\n"
    "  --changes      percent of requests that are changes (default 50)\n"
    "  --seed         seed of the request mix (default 1)\n"
    "  --prefix       folder of this run's names (default load<current time>)\n"
    "  --tls-ca, --tls-cert, --tls-key  speak TLS, checking the server against the\n"
    "                 authority and showing the client certificate\n"
    "  --fill=1       every change creates a file\n"
    "  --dirs=0       make no directories: their share of the changes creates files\n"
    "  --prepare=N    create N files on each connection before the clock starts\n"
    "  --gather=1     send the requests that replace the answers of one read in\n"
    "                 one write\n"
    "  --outcomes     write FILE at the end: a line per change, \"CODE OP NAME [NEW]\",\n"
    "                 CODE 0 when acknowledged, 0x... when refused, - without answer\n"
    "The last line counts the requests answered with an error, by code:\n"
    "  failed: N (0xCODE: n, ...)\n"
    "Exit status: 0 when every request succeeded, 1 when a connection failed,\n"
    "2 on a bad argument or an outcomes file that cannot be written, 3 when some\n"
    "request was answered with an error code.\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  std::exit(kBadArgument);
}

Options Parse(int argc, char** argv) {
  Options options;
  options.prefix = "load" + std::to_string(std::time(nullptr));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) Usage("bad argument " + arg);
    const std::string key = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    try {
      if (key == "host")
        options.host = value;
      else if (key == "port")
        options.port = static_cast<uint16_t>(std::stoul(value));
      else if (key == "connections")
        options.connections = std::stoi(value);
      else if (key == "depth")
        options.depth = std::stoi(value);
      else if (key == "count")
        options.count = std::stoull(value);
      else if (key == "seconds")
        options.seconds = std::stod(value);
      else if (key == "changes")
        options.changes = std::stoi(value);
      else if (key == "seed")
        options.seed = std::stoull(value);
      else if (key == "prefix")
        options.prefix = value;
      else if (key == "fill")
        options.fill = value == "1";
      else if (key == "dirs")
        options.dirs = value != "0";
      else if (key == "prepare")
        options.prepare = std::stoull(value);
      else if (key == "gather")
        options.gather = value == "1";
      else if (key == "outcomes")
        options.outcomes = value;
      else if (key == "tls-ca")
        options.tls.authority = value, options.useTls = true;
      else if (key == "tls-cert")
        options.tls.certificate = value, options.useTls = true;
      else if (key == "tls-key")
        options.tls.key = value, options.useTls = true;
      else
        Usage("unknown option " + key);
    } catch (const std::logic_error&) {
      Usage("bad value in " + arg);
    }
  }
  if (options.connections < 1 || options.depth < 1 || options.changes < 0 ||
      options.changes > 100 || options.seconds < 0)
    Usage("out of range");
  if (options.count == 0 && options.seconds == 0) options.seconds = kDefaultSeconds;
  return options;
}

enum class Op { kCreate, kSetFragment, kRename, kDrop, kMkDir, kGetFileInfo, kGetFileList };

bool IsChange(Op op) { return op <= Op::kMkDir; }

// A change's word in the outcomes file.
const char* ChangeWord(Op op) {
  switch (op) {
    case Op::kCreate:
      return "create";
    case Op::kSetFragment:
      return "set-fragment";
    case Op::kRename:
      return "rename";
    case Op::kDrop:
      return "drop";
    default:
      return "mkdir";
  }
}

struct Tally {
  std::vector<uint64_t> changeNs, queryNs;
  uint64_t changeFailures = 0, queryFailures = 0;
  std::map<uint32_t, uint64_t> codes;  // failure code -> count
};

// A file this connection made and saw acknowledged.
struct File {
  std::string name;
  uint32_t fragments = 0;
};

// One connection's driver: keeps `depth` requests in flight, choosing each
// from the names whose changes were acknowledged and are not in flight.
class Driver {
 public:
  Driver(const Options& options, int number, std::atomic<uint64_t>& budget)
      : options_(options),
        folder_(options.prefix + "/c" + std::to_string(number) + "/"),
        random_(options.seed * 1000003 + static_cast<uint64_t>(number)),
        budget_(budget),
        fragment_base_((static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFF) << 32 |
                       static_cast<uint64_t>(number) << 20) {}

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void Connect() {
    connection_ = std::make_unique<Connection>(options_.host, options_.port, kIoTimeout,
                                               options_.useTls ? &options_.tls : nullptr);
  }

  // Creates the prepared files, `depth` at a time, outside the count.
  void Prepare() {
    Connection& connection = *connection_;
    uint64_t sent = 0;
    std::unordered_map<uint64_t, std::string> names;  // by invoke id, while in flight
    try {
      while (sent < options_.prepare || connection.InFlight() > 0) {
        while (sent < options_.prepare &&
               connection.InFlight() < static_cast<size_t>(options_.depth)) {
          const std::string name = NewName("p");
          names.emplace(
              connection.Send(Id::kExtendedOpenCreate,
                              Fields::ExtendedOpenCreate(name, kCreate | kExclusive, kNoLock, 0, 0,
                                                         kN, kK, kQ, kFragmentSize)),
              name);
          files_.push_back(File{name, 0});
          ++sent;
        }
        const Response response = connection.Receive();
        const auto found = names.find(response.invoke);
        Note(response.code, Op::kCreate, found->second);
        names.erase(found);
        if (response.code != 0) throw std::runtime_error("a prepared create failed");
      }
    } catch (...) {
      for (const auto& [invoke, name] : names) Note(std::nullopt, Op::kCreate, name);
      throw;
    }
  }

  void Run(Tally& tally, Clock::time_point end) {
    end_ = end;
    Connection& connection = *connection_;
    std::unordered_map<uint64_t, Flight> flights;
    auto fill = [&] {
      while (flights.size() < static_cast<size_t>(options_.depth) && Clock::now() < end_ &&
             TakeBudget()) {
        Flight flight = Next();
        flight.sent = Clock::now();
        uint64_t invoke = 0;
        try {
          invoke = connection.Send(flight.id, flight.fields);
        } catch (...) {
          Note(std::nullopt, flight);
          throw;
        }
        flights.emplace(invoke, std::move(flight));
      }
    };
    auto refill = [&] {
      if (!options_.gather) return fill();
      connection.HoldSends();
      fill();
      connection.FlushSends();
    };
    try {
      refill();
      while (!flights.empty()) {
        const Response response = connection.Receive();
        const auto found = flights.find(response.invoke);
        const uint64_t ns = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - found->second.sent)
                .count());
        Note(response.code, found->second);
        Settle(found->second, response.code == 0);
        if (IsChange(found->second.op)) {
          tally.changeNs.push_back(ns);
          tally.changeFailures += response.code != 0;
        } else {
          tally.queryNs.push_back(ns);
          tally.queryFailures += response.code != 0;
        }
        if (response.code != 0) ++tally.codes[response.code];
        flights.erase(found);
        if (!options_.gather || !connection.Buffered()) refill();
      }
    } catch (...) {
      for (const auto& [invoke, flight] : flights) Note(std::nullopt, flight);
      throw;
    }
  }

  // The outcomes file's lines of this connection.
  std::string TakeOutcomes() { return std::move(outcomes_); }

 private:
  struct Flight {
    Op op;
    uint64_t id;
    std::string fields;
    File file;  // the name it works on, taken out of files_ meanwhile
    std::string target;
    Clock::time_point sent;
  };

  // A change's line: its code, none when no answer came.
  void Note(std::optional<uint32_t> code, Op op, const std::string& name,
            const std::string& target = "") {
    if (options_.outcomes.empty()) return;
    char text[16] = "-";
    if (code) std::snprintf(text, sizeof text, "%#x", *code);
    outcomes_ += text;
    outcomes_ += ' ';
    outcomes_ += ChangeWord(op);
    outcomes_ += ' ';
    outcomes_ += name;
    if (!target.empty()) outcomes_ += ' ' + target;
    outcomes_ += '\n';
  }
  void Note(std::optional<uint32_t> code, const Flight& flight) {
    if (IsChange(flight.op)) Note(code, flight.op, flight.file.name, flight.target);
  }

  bool TakeBudget() {
    uint64_t left = budget_.load();
    while (left > 0 && !budget_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  std::string NewName(const char* kind) { return folder_ + kind + std::to_string(serial_++); }

  File TakeFile() {
    const size_t at = std::uniform_int_distribution<size_t>(0, files_.size() - 1)(random_);
    File file = std::move(files_[at]);
    files_[at] = std::move(files_.back());
    files_.pop_back();
    return file;
  }

  Flight Next() {
    Flight flight;
    const bool change = std::uniform_int_distribution<int>(0, 99)(random_) < options_.changes;
    const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
    if (change) {
      // Creates first, until a few files exist to change.
      if (options_.fill || files_.size() < 4 || pick < 30) {
        flight.op = Op::kCreate;
      } else if (pick < 60) {
        flight.op = Op::kSetFragment;
      } else if (pick < 75) {
        flight.op = Op::kRename;
      } else if (pick < 90) {
        flight.op = Op::kDrop;
      } else {
        flight.op = options_.dirs ? Op::kMkDir : Op::kCreate;
      }
    } else {
      flight.op = files_.empty() || pick < 10 ? Op::kGetFileList : Op::kGetFileInfo;
    }
    switch (flight.op) {
      case Op::kCreate:
        flight.file.name = NewName("f");
        flight.id = Id::kExtendedOpenCreate;
        flight.fields = Fields::ExtendedOpenCreate(flight.file.name, kCreate | kExclusive, kNoLock,
                                                   0, 0, kN, kK, kQ, kFragmentSize);
        break;
      case Op::kSetFragment:
        flight.file = TakeFile();
        if (flight.file.fragments >= kMostFragments) {
          // Full: drop it instead.
          flight.op = Op::kDrop;
          flight.id = Id::kDropFile;
          flight.fields = Fields::DropFile(flight.file.name, 0);
          break;
        }
        flight.id = Id::kSetFragment;
        flight.fields = Fields::SetFragment(flight.file.name, 0, flight.file.fragments,
                                            fragment_base_ + ++fragment_serial_, 0, kPhysical,
                                            uint64_t{kFragmentSize} * (flight.file.fragments + 1),
                                            0, kN, kK, kQ, kFragmentSize);
        break;
      case Op::kRename:
        flight.file = TakeFile();
        flight.target = NewName("r");
        flight.id = Id::kRenameFile;
        flight.fields = Fields::RenameFile(flight.file.name, flight.target, 0);
        break;
      case Op::kDrop:
        flight.file = TakeFile();
        flight.id = Id::kDropFile;
        flight.fields = Fields::DropFile(flight.file.name, 0);
        break;
      case Op::kMkDir:
        flight.id = Id::kMkDir;
        flight.file.name = NewName("d");
        flight.fields = Fields::MkDir(flight.file.name);
        break;
      case Op::kGetFileInfo:
        flight.id = Id::kGetFileInfo;
        flight.fields = Fields::Path(
            files_[std::uniform_int_distribution<size_t>(0, files_.size() - 1)(random_)].name);
        break;
      case Op::kGetFileList:
        flight.id = Id::kGetFileList;
        flight.fields = Fields::Path(folder_);
        break;
    }
    return flight;
  }

  // Puts the name back as the answer left it.
  void Settle(Flight& flight, bool succeeded) {
    switch (flight.op) {
      case Op::kCreate:
        // A fill keeps no names: they would only take memory.
        if (succeeded && !options_.fill) files_.push_back(std::move(flight.file));
        break;
      case Op::kSetFragment:
        flight.file.fragments += succeeded;
        files_.push_back(std::move(flight.file));
        break;
      case Op::kRename:
        if (succeeded) flight.file.name = flight.target;
        files_.push_back(std::move(flight.file));
        break;
      case Op::kDrop:
        if (!succeeded) files_.push_back(std::move(flight.file));
        break;
      default:
        break;
    }
  }

  const Options& options_;
  const std::string folder_;
  std::mt19937_64 random_;
  std::atomic<uint64_t>& budget_;
  Clock::time_point end_;
  std::unique_ptr<Connection> connection_;
  const uint64_t fragment_base_;
  uint64_t fragment_serial_ = 0;
  uint64_t serial_ = 0;
  std::vector<File> files_;
  std::string outcomes_;
};

double Percentile(const std::vector<uint64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return static_cast<double>(sorted[at]) / 1000.0;
}

void Print(const char* what, std::vector<uint64_t>& ns, uint64_t failures, double seconds) {
  std::sort(ns.begin(), ns.end());
  std::printf(
      "%-8s %10zu ops %10.0f ops/s  p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  failed %" PRIu64
      "\n",
      what, ns.size(), static_cast<double>(ns.size()) / seconds, Percentile(ns, 0.5),
      Percentile(ns, 0.99), Percentile(ns, 0.999), failures);
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // Opened first, so that a path that cannot be written is a bad argument.
  std::unique_ptr<FILE, decltype(&std::fclose)> outcomesFile(nullptr, &std::fclose);
  if (!options.outcomes.empty()) {
    outcomesFile.reset(std::fopen(options.outcomes.c_str(), "w"));
    if (!outcomesFile) Usage("cannot write " + options.outcomes);
  }
  std::atomic<uint64_t> budget{options.count != 0 ? options.count : UINT64_MAX};
  std::vector<Tally> tallies(static_cast<size_t>(options.connections));
  std::vector<std::string> errors(tallies.size());
  std::vector<std::string> outcomes(tallies.size());
  // The clock starts once every connection is made and prepared.
  std::latch prepared(options.connections);
  std::latch go(1);
  Clock::time_point start, end;  // written before `go` opens
  std::vector<std::thread> threads;
  for (int i = 0; i < options.connections; ++i) {
    threads.emplace_back([&, i] {
      const size_t at = static_cast<size_t>(i);
      Driver driver(options, i, budget);
      bool ready = false;
      try {
        driver.Connect();
        driver.Prepare();
        ready = true;
      } catch (const std::exception& error) {
        errors[at] = error.what();
      }
      prepared.count_down();
      go.wait();
      if (ready) {
        try {
          driver.Run(tallies[at], end);
        } catch (const std::exception& error) {
          errors[at] = error.what();
        }
      }
      outcomes[at] = driver.TakeOutcomes();
    });
  }
  prepared.wait();
  start = Clock::now();
  end = options.seconds == 0 ? Clock::time_point::max()
                             : start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.seconds));
  go.count_down();
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (outcomesFile) {
    bool written = true;
    for (const std::string& lines : outcomes)
      written &= std::fwrite(lines.data(), 1, lines.size(), outcomesFile.get()) == lines.size();
    if (std::fclose(outcomesFile.release()) != 0 || !written) {
      std::fprintf(stderr, "cannot write %s\n", options.outcomes.c_str());
      return kBadArgument;
    }
  }

  Tally all;
  for (Tally& tally : tallies) {
    all.changeNs.insert(all.changeNs.end(), tally.changeNs.begin(), tally.changeNs.end());
    all.queryNs.insert(all.queryNs.end(), tally.queryNs.begin(), tally.queryNs.end());
    all.changeFailures += tally.changeFailures;
    all.queryFailures += tally.queryFailures;
    for (const auto& [code, count] : tally.codes) all.codes[code] += count;
  }
  std::printf("connections %d, depth %d, %.2f s\n", options.connections, options.depth, seconds);
  Print("changes", all.changeNs, all.changeFailures, seconds);
  Print("queries", all.queryNs, all.queryFailures, seconds);
  for (const auto& [code, count] : all.codes)
    std::printf("result 0x%x: %" PRIu64 " times\n", code, count);
  const uint64_t failed = all.changeFailures + all.queryFailures;
  std::printf("failed: %" PRIu64, failed);
  const char* separator = " (";
  for (const auto& [code, count] : all.codes) {
    std::printf("%s0x%X: %" PRIu64, separator, code, count);
    separator = ", ";
  }
  std::printf("%s\n", failed != 0 ? ")" : "");
  int status = failed != 0 ? kRequestsFailed : 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i].empty()) continue;
    std::fprintf(stderr, "connection %zu: %s\n", i, errors[i].c_str());
    status = kConnectionFailed;
  }
  return status;
}

}  // namespace
}  // namespace Vardent::Tools

int main(int argc, char** argv) { return Vardent::Tools::Main(argc, argv); }
