// The journal's read-ahead.
#include "metadata_server/transactions_journal/record_pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/batch_thread.h"
#include "common/buffer_serialization.h"
#include "common/condition.h"

namespace Vardent {

RecordPipeline::RecordPipeline(const TransactionsJournalFormat& format,
                               const TransactionsJournalFormat::Factory& factory)
    : factory_(factory),
      serializer_(format.MakeSerializer([this](uint64_t type_id) { return Make(type_id); })) {
  for (size_t i = 0; i < kBatches; ++i) {
    batches_.push_back(std::make_unique<Batch>());
    free_.push_back(batches_.back().get());
  }
}

RecordPipeline::~RecordPipeline() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  freed_.notify_one();
  if (reader_.joinable()) reader_.join();
}

void RecordPipeline::Start(std::shared_ptr<File> file, uint64_t offset, uint64_t length) {
  file_ = std::move(file);
  unread_ = offset;
  end_ = offset + length;
  try {
    reader_ = std::thread([this] { Run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // The consumer reads for itself.
  }
}

std::shared_ptr<RecordPipeline::JournalObject> RecordPipeline::Make(uint64_t type_id) {
  Batch::Kept* kept = nullptr;
  for (Batch::Kept& candidate : filling_->kept) {
    if (candidate.type == type_id) kept = &candidate;
  }
  if (kept == nullptr) {
    filling_->kept.push_back(Batch::Kept{type_id, {}, 0});
    kept = &filling_->kept.back();
  }
  if (kept->used == kept->objects.size()) {
    std::shared_ptr<JournalObject> object = factory_(type_id);
    if (object) kept->objects.push_back(object);
    kept->used = kept->objects.size();
    return object;
  }
  std::shared_ptr<JournalObject>& object = kept->objects[kept->used++];
  // One the consumer kept is theirs now.
  if (object.use_count() != 1) object = factory_(type_id);
  return object;
}

void RecordPipeline::Fill(Batch& batch) {
  // The records hold references too: dropped before the objects are judged.
  batch.records.clear();
  // A short journal fills only its first batches.
  batch.records.reserve(kBatchRecords);
  for (Batch::Kept& kept : batch.kept) kept.used = 0;
  filling_ = &batch;
  while (batch.records.size() < kBatchRecords) {
    Record record;
    try {
      ReadNextRecord();
    } catch (...) {
      // Not a record's fault: the reading fails, it does not end.
      batch.failure = std::current_exception();
      batch.last = true;
      break;
    }
    try {
      record.object = serializer_->Deserialize(rest_);
    } catch (...) {
      batch.error = std::current_exception();
      batch.last = true;
      break;
    }
    if (!record.object) {
      batch.last = true;
      break;
    }
    record.end =
        base_ + static_cast<uint64_t>(static_cast<const char*>(rest_.GetData()) - window_.data());
    batch.records.push_back(std::move(record));
  }
  filling_ = nullptr;
}

void RecordPipeline::ReadNextRecord() {
  // The framing: a uint64 size S, a uint64 checksum, S bytes.
  constexpr uint64_t kFields = 2 * sizeof(uint64_t);
  for (;;) {
    const uint64_t held = rest_.GetSize();
    const uint64_t left = end_ - unread_;
    uint64_t wanted = sizeof(uint64_t);
    if (held >= wanted) {
      const auto size = internal::LoadLittleEndian<uint64_t>(rest_.GetData());
      // A size of 0 ends the records; one beyond what is left is a torn
      // tail, decoded from what there is as from the whole file.
      if (size == 0 || size > held + left || size + kFields > held + left) return;
      wanted = size + kFields;
    }
    if (held >= wanted || left == 0) return;
    // Keep the part not decoded, in a window large enough for the record.
    const uint64_t decoded =
        static_cast<uint64_t>(static_cast<const char*>(rest_.GetData()) - window_.data());
    std::vector<char> larger;
    if (wanted > window_.size() || window_.empty()) larger.resize(std::max(wanted, kWindow));
    std::vector<char>& target = larger.empty() ? window_ : larger;
    if (held > 0) std::memmove(target.data(), rest_.GetData(), held);
    if (!larger.empty()) window_.swap(larger);
    base_ += decoded;
    const uint64_t room = std::min<uint64_t>(window_.size() - held, left);
    const uint64_t read = file_->TryRead(unread_, MutableBuffer(window_.data() + held, room));
    unread_ += read;
    // A file cut shorter meanwhile ends the records where it ends.
    if (read < room) end_ = unread_;
    rest_ = ConstBuffer(window_.data(), held + read);
  }
}

void RecordPipeline::Run() {
  // The consumer hands batches back without giving up its processor.
  RunAsBatchThread();
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      WaitUntil(freed_, lock, [this] { return stop_ || !free_.empty(); });
      if (stop_) return;
      batch = free_.front();
      free_.pop_front();
    }
    Fill(*batch);
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      full_.push_back(batch);
      if (free_.empty()) wait = true;
    }
    filled_.notify_one();
    if (batch->last) return;
    if (wait) {
      std::unique_lock lock(mutex_);
      WaitUntil(freed_, lock, [this] { return stop_ || free_.size() >= kRefill; });
    }
  }
}

const RecordPipeline::Record* RecordPipeline::Next(std::exception_ptr& error) {
  while (current_ == nullptr || position_ == current_->records.size()) {
    if (current_ != nullptr && current_->last) {
      if (current_->failure) std::rethrow_exception(current_->failure);
      error = current_->error;
      return nullptr;
    }
    if (!threaded_) {
      if (current_ == nullptr) current_ = free_.front();
      Fill(*current_);
      position_ = 0;
      continue;
    }
    std::unique_lock lock(mutex_);
    if (current_ != nullptr) {
      free_.push_back(current_);
      if (free_.size() == kRefill) {
        // Woken outside the mutex, the reader does not wait for it at once.
        lock.unlock();
        freed_.notify_one();
        lock.lock();
      }
    }
    WaitUntil(filled_, lock, [this] { return !full_.empty(); });
    current_ = full_.front();
    full_.pop_front();
    position_ = 0;
  }
  const Record* const record = &current_->records[position_++];
  if (const Record* later = Peek(kObjectsAhead)) {
    // With intent to write: applying writes into the object (its answer).
    const char* const object = reinterpret_cast<const char*>(later->object.get());
    for (size_t offset = 0; offset < kObjectBytes; offset += kCacheLine) {
      __builtin_prefetch(object + offset, 1);
    }
  }
  return record;
}

const RecordPipeline::Record* RecordPipeline::Peek(size_t ahead) const {
  // position_ is one past the record Next returned last.
  if (current_ == nullptr || ahead == 0 || current_->records.size() - position_ < ahead) {
    return nullptr;
  }
  return &current_->records[position_ - 1 + ahead];
}

}  // namespace Vardent
