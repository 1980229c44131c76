// Reading a journal's records on a thread of its own, ahead of the thread
// that applies them, so that checksums and decoding leave the replay's path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/file.h"
#include "common/serializer.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"

namespace Vardent {

// Records are read in batches into objects that are used again once their
// batch comes back, so that reading allocates nothing per record; an object
// someone still holds is left to them and replaced. The consumer sees the
// records in file order and, after the last good one, the end exactly as a
// reading in one thread would meet it. One consumer thread.
class RecordPipeline {
 public:
  using JournalObject = TransactionsJournalFormat::JournalObject;

  // One record read.
  struct Record {
    std::shared_ptr<JournalObject> object;
    uint64_t end = 0;  // bytes of the records' buffer up to the record's end
  };

  // Reads with `format`'s record framing, objects made by `factory`.
  RecordPipeline(const TransactionsJournalFormat& format,
                 const TransactionsJournalFormat::Factory& factory);
  // Stops the reader and waits for it.
  ~RecordPipeline();
  RecordPipeline(const RecordPipeline&) = delete;
  RecordPipeline& operator=(const RecordPipeline&) = delete;

  // Begins reading the records laid end to end in the `length` bytes of
  // `file` from `offset`; called once. Without a thread the consumer's
  // calls read them.
  void Start(std::shared_ptr<File> file, uint64_t offset, uint64_t length);

  // The next record, or null at the end: then `error` holds what the record
  // there threw, null when the records simply ended. The record lives in
  // its batch until the next call; its object is read over by a later one
  // unless the caller copies the reference. The batch, not the consumer,
  // holds and drops the references, so that the consumer writes no
  // reference count the reader touched. A failed read of the file throws
  // its error here, after the records before it.
  const Record* Next(std::exception_ptr& error);

  // The record `ahead` places after the one Next returned last, while it is
  // in the same batch (null otherwise), for the consumer to prefetch what
  // it will read of it: its objects were written on the reader's core.
  const Record* Peek(size_t ahead) const;

 private:
  // Each wake-up of the reader costs the consumer a context switch, which
  // on a busy machine may be a long wait: the reader wakes once per
  // kRefill batches, some thousands of records. On such a machine the
  // reader itself may wait milliseconds for a processor: the records read
  // ahead (a few milliseconds of applying) carry the consumer over that.
  static constexpr size_t kBatchRecords = 1024;
  static constexpr size_t kBatches = 32;
  static constexpr size_t kRefill = kBatches / 2;
  // Next asks for the objects of records this far on, so that they have
  // come from the reader's core by the time their turn comes; a record is
  // applied in some hundred nanoseconds. The bytes asked for cover the
  // largest transaction object (400 bytes).
  static constexpr size_t kObjectsAhead = 8;
  static constexpr size_t kObjectBytes = 512;
  static constexpr size_t kCacheLine = 64;

  struct Batch {
    std::vector<Record> records;
    std::exception_ptr error;
    std::exception_ptr failure;  // of reading the file
    bool last = false;           // nothing follows this batch
    // The objects of each type id, handed out in order within the batch.
    struct Kept {
      uint64_t type = 0;
      std::vector<std::shared_ptr<JournalObject>> objects;
      size_t used = 0;
    };
    std::vector<Kept> kept;
  };

  // Reads the next records into `batch`, on the reader.
  void Fill(Batch& batch);
  // Reads on into window_ until it holds the whole next record, or all
  // that is left when the record reaches past the end. Read errors throw.
  void ReadNextRecord();
  std::shared_ptr<JournalObject> Make(uint64_t type_id);
  void Run();

  const TransactionsJournalFormat::Factory factory_;
  const std::shared_ptr<Serializer<JournalObject>> serializer_;
  // The records are read into a window of their own rather than mapped:
  // under a hypervisor that shadows the process's page tables, the first
  // touch of each mapped page cost about 4 us, four times its copy. The
  // reader's alone.
  static constexpr uint64_t kWindow = 1 << 20;
  std::shared_ptr<File> file_;
  uint64_t unread_ = 0;  // file offset of the first byte not in the window
  uint64_t end_ = 0;     // file offset of the records' end
  uint64_t base_ = 0;    // bytes of the records before the window's start
  std::vector<char> window_;
  ConstBuffer rest_;          // the window's part not yet decoded
  Batch* filling_ = nullptr;  // the reader's; Make takes objects from it

  std::vector<std::unique_ptr<Batch>> batches_;
  std::mutex mutex_;
  std::condition_variable filled_;  // the consumer waits on it
  std::condition_variable freed_;   // the reader waits on it
  std::deque<Batch*> free_;         // under mutex_: for the reader to fill
  std::deque<Batch*> full_;         // under mutex_: for the consumer, in order
  bool stop_ = false;               // under mutex_
  std::thread reader_;
  bool threaded_ = false;

  // The consumer's.
  Batch* current_ = nullptr;
  size_t position_ = 0;
};

}  // namespace Vardent
