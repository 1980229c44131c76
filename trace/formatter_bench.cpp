// Cost of raising an error without rendering it, and of rendering one, beside
// fmt::format making the same texts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "common/allocation_counter.h"
#include "common/exception.h"
#include "trace/formatter.h"

#ifdef CORVANE_BENCH_FMT
#include <fmt/format.h>
#endif

namespace Vardent {
namespace {

// Times the throwing, rendering and message-filling paths and reports heap allocations per
// iteration beside the time. The benchmarks build their inputs first, then read the allocation
// counter, run the loop and hand the earlier reading to ReportAllocations, which divides the
// difference by the iteration count. That order matters: a reading taken before the setup would
// charge the setup to the loop. The raising benchmarks go through RaiseAndCatch, while the
// rendering ones reuse one prepared error or parameter set, so the cost of building it stays out
// of the figures.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t made = bench::Allocations() - before;
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

// Runs `raise` per iteration and reports the heap allocations it made.
template <class Raise>
void RaiseAndCatch(benchmark::State& state, Raise raise) {
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    try {
      // The callable has to throw an Error. If it returned normally, the loop would go on without
      // complaint and time a plain call.
      raise();
    } catch (const Error& error) {
      // Reading the code keeps the caught error in use without asking for its text, so rendering
      // stays out of the measurement.
      benchmark::DoNotOptimize(error.GetCode());
    }
  }
  ReportAllocations(state, before);
}

void BM_RaiseWithoutValues(benchmark::State& state) {
  RaiseAndCatch(state, [] { VARDENT_THROW(0x98001C, "xml/parser", 40, "Parse", "Bad XML."); });
}
BENCHMARK(BM_RaiseWithoutValues);

void BM_RaiseWithTwoNumbers(benchmark::State& state) {
  uint64_t offset = 4096;
  // Rendered, this message would read "Region start 4096 greater than file size 2048."; here the
  // two numbers are just carried by the error.
  RaiseAndCatch(state, [&] {
    VARDENT_THROW(0x980001, "common/file_region", 52, "FileRegion",
                  "Region start %1% greater than file size %2%.", offset, offset / 2);
  });
}
BENCHMARK(BM_RaiseWithTwoNumbers);

// A string value is copied into the supplier: that, not the texts, allocates.
void BM_RaiseWithString(benchmark::State& state) {
  // At 46 characters the path exceeds the inline storage of the common std::string
  // implementations, so copying it takes a heap block.
  const std::string name = "/var/lib/corvane/metadata/journal.transactions";
  RaiseAndCatch(state, [&] {
    VARDENT_THROW(0x980019, "common/application", 120, "Start",
                  "Can't load configuration file '%1%'.", name);
  });
}
BENCHMARK(BM_RaiseWithString);

void BM_RaiseApiFail(benchmark::State& state) {
  RaiseAndCatch(state, [] {
    // Set anew in each iteration, because the raise takes its cause from errno and the work in
    // between may change it.
    errno = EINTR;
    VARDENT_THROW_API_FAIL(0x980041, "common/condition", 75, "Wait");
  });
}
BENCHMARK(BM_RaiseApiFail);

void BM_ErrorToTextThreeNumbers(benchmark::State& state) {
  const Error error =
      VARDENT_ERROR(0x980001, "common/file", 310, "ReadExact",
                    "Read %1% bytes from offset %2% return truncated read %3% bytes.",
                    uint64_t{65536}, uint64_t{1048576}, int64_t{4096});
  const uint64_t before = bench::Allocations();
  // The returned string dies within the iteration, so its own heap block is part of the count.
  for (auto _ : state) benchmark::DoNotOptimize(ErrorToText(error));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ErrorToTextThreeNumbers);

// A message alone, as the console fills it from its literal.
void BM_MessageThreeNumbers(benchmark::State& state) {
  const char* const format = "Read %1% bytes from offset %2% return truncated read %3% bytes.";
  const Trace::Params params = Trace::MakeParams(uint64_t{65536}, uint64_t{1048576}, int64_t{4096});
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // A converter serves one message, so each iteration makes a new one, while the params can be
    // delivered again and again.
    Trace::ParamsToTextConverter converter{std::string_view(format)};
    converter.Fill(params);
    std::string text;
    converter.AppendTo(&text);
    benchmark::DoNotOptimize(text);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_MessageThreeNumbers);

// The same filled in place in a copy of the format, as the log text record
// does.
void BM_FillThreeNumbers(benchmark::State& state) {
  const std::string format = "Read %1% bytes from offset %2% return truncated read %3% bytes.";
  const Trace::Params params = Trace::MakeParams(uint64_t{65536}, uint64_t{1048576}, int64_t{4096});
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // Filling overwrites the text, so each iteration needs a fresh copy. With a reused one, the
    // second round would find no placeholders and send all three numbers to the extras.
    std::string text = format;
    Trace::ParamsToTextConverter converter(&text);
    converter.Fill(params);
    benchmark::DoNotOptimize(text);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FillThreeNumbers);

#ifdef CORVANE_BENCH_FMT
void BM_FmtErrorTextThreeNumbers(benchmark::State& state) {
  const uint32_t code = 0x980001;
  const char* const file = "common/file";
  const char* const function = "ReadExact";
  const uint64_t size = 65536;
  const uint64_t offset = 1048576;
  const int64_t read = 4096;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // The prefix is formatted here as well, since ErrorToText also builds it: code 0x980001 gives
    // "E:980001: common/file:310 (ReadExact) ".
    benchmark::DoNotOptimize(fmt::format(
        "E:{:X}: {}:{} ({}) Read {} bytes from offset {} return truncated read {} bytes.", code,
        file, 310, function, size, offset, read));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FmtErrorTextThreeNumbers);

void BM_FmtMessageThreeNumbers(benchmark::State& state) {
  const uint64_t size = 65536;
  const uint64_t offset = 1048576;
  const int64_t read = 4096;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // The counterpart of BM_MessageThreeNumbers: the same three values and no error prefix.
    benchmark::DoNotOptimize(fmt::format(
        "Read {} bytes from offset {} return truncated read {} bytes.", size, offset, read));
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_FmtMessageThreeNumbers);
#endif

void BM_ErrorToTextWithCause(benchmark::State& state) {
  // The first value is itself an error, so rendering recurses: the cause's full text, prefix
  // included, lands between the first pair of quotes.
  const Error error = VARDENT_ERROR(
      0x980013, "common/dir", 201, "Rename", "Error '%1%' while renaming file '%2%' to '%3%'.",
      PosixError(EXDEV, 450, Trace::Text("common/dir"), Trace::Text("Rename")),
      std::string("/data/snapshot.tmp"), std::string("/data/snapshot"));
  const uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(ErrorToText(error));
  ReportAllocations(state, before);
}
BENCHMARK(BM_ErrorToTextWithCause);

}  // namespace
}  // namespace Vardent
