// The journal's read-ahead over a real file read in windows: records small,
// across a window's end and larger than a window come back whole, in order
// and with their ends, and whatever follows the last whole record ends the
// reading as it would in one piece. A record peeked at ahead is the one
// that many calls on.
#include "metadata_server/transactions_journal/record_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"

namespace Vardent {
namespace {

using testing::TestTransaction;

TEST(RecordPipelineTest, RecordsOfEverySizeComeBackWholeAndInOrder) {
  const TransactionsJournalFormat::Version4 format(SnapshotDigest{}, 1);
  const auto serializer = format.MakeSerializer(testing::TestFactory());
  // Path lengths: many small records, then some that straddle 1 MiB
  // windows, then some larger than one.
  std::vector<uint64_t> lengths;
  for (uint64_t i = 0; i < 30000; ++i) lengths.push_back(1 + i % 97);
  for (uint64_t i = 0; i < 40; ++i) lengths.push_back(60000 + 977 * i);
  lengths.push_back(3 << 20);
  lengths.push_back(5);
  lengths.push_back((1 << 20) - 30);
  lengths.push_back(7);
  std::string bytes;
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < lengths.size(); ++i) {
    TestTransaction transaction;
    transaction.SetIndex(i + 1);
    transaction.path = std::string(lengths[i], static_cast<char>('a' + i % 26));
    std::string record(serializer->GetSize(transaction), '\0');
    MutableBuffer target(record.data(), record.size());
    serializer->Serialize(transaction, target);
    bytes += record;
    ends.push_back(bytes.size());
  }
  const uint64_t header = 4096;
  // {bytes after the records, whether reading ends with a record's error}:
  // nothing, zeros, a torn record, a whole record with a bad checksum.
  std::string torn = bytes.substr(ends[ends.size() - 5], 5000);
  std::string damaged = bytes.substr(ends[ends.size() - 2]);
  damaged[20] ^= 1;
  const std::vector<std::pair<std::string, bool>> tails = {
      {"", false}, {std::string(70000, '\0'), false}, {torn, false}, {damaged, true}};
  for (const auto& [tail, fails] : tails) {
    SCOPED_TRACE(tail.size());
    testing::TempDir folder;
    {
      LinuxFile file(folder / "journal", O_RDWR | O_CREAT);
      file.Write(0, ConstBuffer(std::string(header, 'h').data(), header));
      file.Write(header, ConstBuffer(bytes.data(), bytes.size()));
      file.Write(header + bytes.size(), ConstBuffer(tail.data(), tail.size()));
    }
    auto file = std::make_shared<LinuxFile>(folder / "journal", O_RDONLY);
    RecordPipeline records(format, testing::TestFactory());
    records.Start(file, header, bytes.size() + tail.size());
    std::exception_ptr error;
    uint64_t peeked = 0;
    for (uint64_t i = 0; i < lengths.size(); ++i) {
      const RecordPipeline::Record* record = records.Next(error);
      ASSERT_NE(record, nullptr) << i;
      const auto& transaction = static_cast<const TestTransaction&>(*record->object);
      ASSERT_EQ(transaction.GetIndex(), i + 1);
      ASSERT_EQ(transaction.path.size(), lengths[i]) << i;
      ASSERT_EQ(transaction.path.front(), static_cast<char>('a' + i % 26)) << i;
      ASSERT_EQ(record->end, ends[i]) << i;
      for (uint64_t ahead = 1; ahead <= 3; ++ahead) {
        if (const RecordPipeline::Record* later = records.Peek(ahead)) {
          ++peeked;
          ASSERT_EQ(static_cast<const TestTransaction&>(*later->object).GetIndex(), i + 1 + ahead);
        }
      }
    }
    EXPECT_GT(peeked, lengths.size());
    EXPECT_EQ(records.Next(error), nullptr);
    EXPECT_EQ(error != nullptr, fails);
  }
}

}  // namespace
}  // namespace Vardent
