// Cost of serialising and deserialising integers and strings through views.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer_serialization.h"

namespace Vardent {
namespace {

// Values per iteration, so that the loop is the serialisation and not the
// benchmark's own bookkeeping.
constexpr int kBatch = 1024;

// Writes consume the view, so each iteration builds a new one over the same storage. The storage
// fits the batch exactly: for uint32_t, 1024 values fill 4096 bytes and leave the view empty. A
// larger batch without larger storage would make the write throw.
template <class T>
void BM_WriteUnsigned(benchmark::State& state) {
  std::vector<unsigned char> bytes(kBatch * sizeof(T));
  T value = 0;
  for (auto _ : state) {
    MutableBuffer view(bytes.data(), bytes.size());
    for (int i = 0; i < kBatch; ++i) {
      view << value;
      // The value carries over between iterations and, being unsigned, wraps harmlessly: a uint8_t
      // goes from 255 back to 0 four times per batch.
      ++value;
    }
    // Exposing the pointer and then clobbering memory forces the stores to happen; nothing else
    // reads the bytes, so they could otherwise be dropped.
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * sizeof(T));
}

template <class T>
void BM_ReadUnsigned(benchmark::State& state) {
  std::vector<unsigned char> bytes(kBatch * sizeof(T), 0x5A);
  for (auto _ : state) {
    ConstBuffer view(bytes.data(), bytes.size());
    T sum = 0;
    for (int i = 0; i < kBatch; ++i) {
      // Left uninitialised because the read assigns it; the view holds exactly kBatch values, so
      // no read in the loop runs short.
      T value;
      view >> value;
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * sizeof(T));
}

BENCHMARK_TEMPLATE(BM_WriteUnsigned, uint8_t);
BENCHMARK_TEMPLATE(BM_WriteUnsigned, uint32_t);
BENCHMARK_TEMPLATE(BM_WriteUnsigned, uint64_t);
BENCHMARK_TEMPLATE(BM_ReadUnsigned, uint8_t);
BENCHMARK_TEMPLATE(BM_ReadUnsigned, uint32_t);
BENCHMARK_TEMPLATE(BM_ReadUnsigned, uint64_t);

// One string of state.range(0) bytes per operation.
void BM_WriteString(benchmark::State& state) {
  const std::string text(state.range(0), 'x');
  // A string is serialised as an 8-byte length followed by its characters, so even Arg(0) writes 8
  // bytes, and the byte rate counts the length too.
  std::vector<unsigned char> bytes(text.size() + sizeof(uint64_t));
  for (auto _ : state) {
    MutableBuffer view(bytes.data(), bytes.size());
    view << text;
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Reads into one string, as a decoder loop does, so its storage is reused.
void BM_ReadString(benchmark::State& state) {
  const std::string text(state.range(0), 'x');
  std::vector<unsigned char> bytes(text.size() + sizeof(uint64_t));
  // Serialised once, outside the timed loop. This view is used up by the write, which is why each
  // iteration starts its own ConstBuffer at the front.
  MutableBuffer out(bytes.data(), bytes.size());
  out << text;
  std::string target;
  for (auto _ : state) {
    ConstBuffer view(bytes.data(), bytes.size());
    view >> target;
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Reads into a fresh string each time: includes the string's allocation.
void BM_ReadStringFresh(benchmark::State& state) {
  const std::string text(state.range(0), 'x');
  std::vector<unsigned char> bytes(text.size() + sizeof(uint64_t));
  MutableBuffer out(bytes.data(), bytes.size());
  out << text;
  for (auto _ : state) {
    ConstBuffer view(bytes.data(), bytes.size());
    // Declared inside the loop, so its destruction is timed along with its allocation.
    std::string target;
    view >> target;
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK(BM_WriteString)->Arg(0)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ReadString)->Arg(0)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ReadStringFresh)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace Vardent
