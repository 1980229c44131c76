// Throughput of the CRC-64 against the sliced tables alone and the plain byte-at-a-time loop.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "common/crc64.h"

namespace Vardent {
namespace {

std::array<uint64_t, 256> MakeByteTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < table.size(); ++i) {
    uint64_t value = i;
    for (int bit = 0; bit < 8; ++bit)
      value = (value >> 1) ^ ((value & 1) != 0 ? 0xC96C5795D7870F42ULL : 0);
    table[i] = value;
  }
  return table;
}

// The loop the sliced one replaces: one table look-up per byte.
uint64_t BytewiseCrc64(uint64_t value, const unsigned char* data, size_t size) {
  static const std::array<uint64_t, 256> table = MakeByteTable();
  for (size_t i = 0; i < size; ++i) value = table[(value ^ data[i]) & 0xFF] ^ (value >> 8);
  return value;
}

// Random bytes, so that no word is skipped as zero.
std::vector<unsigned char> RandomBytes(size_t size) {
  std::mt19937_64 random(64);
  std::vector<unsigned char> bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

void BM_Crc64(benchmark::State& state) {
  const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc64(0, ConstBuffer(bytes.data(), bytes.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(80)->Arg(4096)->Arg(1 << 20);

void BM_Crc64WithTables(benchmark::State& state) {
  const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(internal::Crc64WithTables(0, ConstBuffer(bytes.data(), bytes.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc64WithTables)->Arg(80)->Arg(4096)->Arg(1 << 20);

void BM_Crc64Bytewise(benchmark::State& state) {
  const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BytewiseCrc64(0, bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc64Bytewise)->Arg(80)->Arg(4096)->Arg(1 << 20);

// A legacy snapshot's zero runs: skipped while the value stays 0.
void BM_Crc64Zeros(benchmark::State& state) {
  const std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(Crc64(0, ConstBuffer(bytes.data(), bytes.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc64Zeros)->Arg(1 << 20);

}  // namespace
}  // namespace Vardent
