// Test helpers for the journal module: a journal with a real database over a
// folder, transactions that put records, and the writer's part done by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/dir_delegate.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "common/wait_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/database/namespace_test_util.h"
#include "metadata_server/health/disk_monitor.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent::testing {

inline SnapshotDigest Sha256(const std::string& data) {
  SnapshotDigest digest{};
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
  return digest;
}

// The record a transaction of `index` puts.
inline std::string PathOf(uint64_t index) { return "/f" + std::to_string(index); }

// Transactions that, applied, put a record at their path.
inline TransactionsJournalFormat::Factory PuttingFactory() {
  return [](uint64_t type_id) -> std::shared_ptr<TransactionsJournalFormat::JournalObject> {
    if (type_id != TestTransaction::kTypeId) return nullptr;
    auto transaction = std::make_shared<TestTransaction>();
    transaction->on_apply = [](TestTransaction& self) {
      Database& database = *Database::Instance();
      const Database::Lock lock = database.GetLock();
      PutRecord(database, self.path, MakeFile(self.lock_id, 0, {}, 0, 0, 0));
    };
    return transaction;
  };
}

inline bool HasRecord(Database& database, const std::string& path) {
  try {
    database.GetFileInfo(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// What the writer does for indexes [first, last]: records after the last
// one of `file`, one write and one flush; the database applies them too
// when given.
inline void AppendRecords(File& file, uint64_t first, uint64_t last, Database* database = nullptr) {
  const auto serializer =
      TransactionsJournalFormat::Version4(SnapshotDigest{}, 1).MakeSerializer(TestFactory());
  std::string bytes;
  for (uint64_t index = first; index <= last; ++index) {
    TestTransaction transaction;
    transaction.SetIndex(index);
    transaction.path = PathOf(index);
    transaction.lock_id = index;
    std::string record(serializer->GetSize(transaction), '\0');
    MutableBuffer target(record.data(), record.size());
    serializer->Serialize(transaction, target);
    bytes += record;
    if (database != nullptr) {
      const Database::Lock lock = database->GetLock();
      PutRecord(*database, transaction.path, MakeFile(index, 0, {}, 0, 0, 0));
    }
  }
  file.Write(file.GetSize(), ConstBuffer(bytes.data(), bytes.size()));
  file.Flush();
}

inline void AppendRecords(const std::string& path, uint64_t first, uint64_t last,
                          Database* database = nullptr) {
  LinuxFile file(path, O_RDWR);
  AppendRecords(file, first, last, database);
}

// Numbers, applies and pushes transactions one at a time, as the transaction
// queue does, from any number of threads, and keeps each one's result.
class Pusher {
 public:
  using OnComplete = std::function<void(uint64_t index, const Error& result)>;

  Pusher(TransactionsJournal& journal, uint64_t next, OnComplete on_complete = nullptr)
      : journal_(journal), next_(next), on_complete_(std::move(on_complete)) {}

  // Pushes the next transaction, which puts PathOf(its index); returns the index.
  uint64_t Push() {
    std::lock_guard queue(queue_mutex_);
    auto transaction =
        std::static_pointer_cast<TestTransaction>(PuttingFactory()(TestTransaction::kTypeId));
    const uint64_t index = next_++;
    transaction->SetIndex(index);
    transaction->path = PathOf(index);
    transaction->lock_id = index;
    transaction->AddHandler([this, index](const Error& result) {
      if (on_complete_) on_complete_(index, result);
      std::lock_guard lock(results_mutex_);
      results_.emplace(index, result);
      completed_.notify_all();
    });
    transaction->Apply();
    journal_.Push(transaction);
    return index;
  }

  // Whether `count` transactions are completed within the wait bound.
  bool WaitForCompleted(size_t count) {
    std::unique_lock lock(results_mutex_);
    return completed_.wait_for(lock, kWaitBound, [&] { return results_.size() >= count; });
  }
  // Whether the transaction of `index` is completed within the wait bound.
  bool WaitForIndex(uint64_t index) {
    std::unique_lock lock(results_mutex_);
    return completed_.wait_for(lock, kWaitBound, [&] { return results_.count(index) != 0; });
  }
  std::map<uint64_t, Error> Results() {
    std::lock_guard lock(results_mutex_);
    return results_;
  }

 private:
  TransactionsJournal& journal_;
  std::mutex queue_mutex_;
  uint64_t next_;  // guarded by queue_mutex_
  const OnComplete on_complete_;
  std::mutex results_mutex_;
  std::condition_variable completed_;
  std::map<uint64_t, Error> results_;  // guarded by results_mutex_
};

// A disk monitor, a database and a journal over `dir`, remade at will as a
// restart would.
class JournalModules {
 public:
  explicit JournalModules(std::string dir, std::string fileSizeBase = "1")
      : dir_(std::move(dir)), file_size_base_(std::move(fileSizeBase)) {
    disk_monitor_.LoadConfiguration(*ServiceSection(""));
  }

  static std::string Configuration(const std::string& dir, const std::string& fileSizeBase = "1",
                                   const std::string& farFlushDistance = "1000000") {
    return "<TransactionsJournal><SnapshotFile>" + dir + "/snapshot</SnapshotFile><JournalFile>" +
           dir + "/journal</JournalFile><FileSizeBase>" + fileSizeBase +
           "</FileSizeBase></TransactionsJournal><TransactionQueue><FarFlushDistance>" +
           farFlushDistance + "</FarFlushDistance></TransactionQueue>";
  }

  // New modules, configured, not started.
  TransactionsJournal& Remake(TransactionsJournal::DirOpener opener = nullptr) {
    // The database's mapping calls back into the journal when it goes.
    Stop();
    database_.reset();
    journal_.reset();
    database_ = std::make_unique<Database>();
    journal_ = std::make_unique<TransactionsJournal>();
    journal_->LoadConfiguration(*ServiceSection(Configuration(dir_, file_size_base_)));
    journal_->SetTransactionFactory(PuttingFactory());
    if (opener) journal_->SetDirOpener(std::move(opener));
    return *journal_;
  }
  TransactionsJournal& Restart() {
    Remake().Start();
    return *journal_;
  }

  ~JournalModules() { Stop(); }

  // Ends the journal's writer, as the module chain does before destruction.
  void Stop() {
    if (journal_) journal_->Stop();
  }

  TransactionsJournal& Journal() { return *journal_; }
  Database& Db() { return *database_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::string file_size_base_;
  DiskMonitor disk_monitor_;
  // Destroyed database first, as the module chain does.
  std::unique_ptr<TransactionsJournal> journal_;
  std::unique_ptr<Database> database_;
};

}  // namespace Vardent::testing
