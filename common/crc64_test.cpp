// CRC-64: catalogued check values, continuation, and the fast loops against the definition.
#include "common/crc64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Vardent {
namespace {

ConstBuffer View(const std::string& text) { return ConstBuffer(text.data(), text.size()); }

// The definition, one bit at a time.
uint64_t BitwiseCrc64(uint64_t value, const unsigned char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    value ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      value = (value >> 1) ^ ((value & 1) != 0 ? 0xC96C5795D7870F42ULL : 0);
  }
  return value;
}

TEST(Crc64Test, CheckValues) {
  EXPECT_EQ(Crc64(0, View("123456789")), 0x2B9C7EE4E2780C8AULL);
  EXPECT_EQ(Crc64(0, View("abc")), 0xC621568C6AFEAD61ULL);
  EXPECT_EQ(Crc64(0, View(std::string(1000, '\0'))), 0u);
}

TEST(Crc64Test, EmptyDataReturnsTheInitialValue) {
  EXPECT_EQ(Crc64(0, ConstBuffer()), 0u);
  EXPECT_EQ(Crc64(0x1234567890ABCDEFULL, ConstBuffer()), 0x1234567890ABCDEFULL);
}

TEST(Crc64Test, SplitDataContinuesThroughTheInitialValue) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice or more.";
  const uint64_t whole = Crc64(0, View(text));
  for (size_t split = 0; split <= text.size(); ++split) {
    const uint64_t first = Crc64(0, View(text.substr(0, split)));
    EXPECT_EQ(Crc64(first, View(text.substr(split))), whole) << "split at " << split;
  }
}

// Every start alignment and length around the 8-byte words, with zero runs
// in the data so that the skip of zero words meets zero and non-zero values.
TEST(Crc64Test, MatchesTheBitwiseDefinitionAtEveryAlignment) {
  std::mt19937_64 random(17);
  std::vector<unsigned char> data(300);
  for (auto& byte : data) byte = static_cast<unsigned char>(random());
  std::fill(data.begin(), data.begin() + 12, 0);
  std::fill(data.begin() + 40, data.begin() + 72, 0);
  std::fill(data.begin() + 150, data.begin() + 200, 0);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t size = 0; start + size <= data.size(); size += (size < 40 ? 1 : 13)) {
      for (const uint64_t initial : {uint64_t{0}, uint64_t{0xFFFFFFFFFFFFFFFF}}) {
        ASSERT_EQ(Crc64(initial, ConstBuffer(data.data() + start, size)),
                  BitwiseCrc64(initial, data.data() + start, size))
            << "start " << start << ", size " << size << ", initial " << initial;
      }
    }
  }
}

// The 16-byte steps against the tables alone, over random data long enough
// for many steps, every tail length and values that continue one another.
TEST(Crc64Test, TheTablesGiveTheSameValuesOverRandomData) {
  std::mt19937_64 random(41);
  std::vector<unsigned char> data(5000);
  for (auto& byte : data) byte = static_cast<unsigned char>(random());
  for (int round = 0; round < 2000; ++round) {
    const size_t start = random() % 64;
    const size_t size = random() % (data.size() - start);
    const uint64_t initial = round % 3 == 0 ? 0 : random();
    const ConstBuffer bytes(data.data() + start, size);
    ASSERT_EQ(Crc64(initial, bytes), internal::Crc64WithTables(initial, bytes))
        << "start " << start << ", size " << size << ", initial " << initial;
  }
  EXPECT_EQ(internal::Crc64WithTables(0, View("123456789")), 0x2B9C7EE4E2780C8AULL);
  EXPECT_EQ(internal::Crc64WithTables(0, ConstBuffer(data.data(), 300)),
            BitwiseCrc64(0, data.data(), 300));
}

}  // namespace
}  // namespace Vardent
