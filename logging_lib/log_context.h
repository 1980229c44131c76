// Contexts: the labels every message of a logging object carries, single or joined into sets.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "logging_lib/log_message.h"
#include "logging_lib/log_record.h"
#include "trace/params.h"
#include "trace/text.h"

namespace LoggingLib {

// Contexts are made with std::make_shared and never change afterwards; they
// are shared by logging objects and by every queued message, from any thread.
class LogContextBase {
 public:
  // This context followed by `other`, as a new set; this context itself when
  // `other` is null or of an unknown kind. Existing sets are never changed.
  // Throws std::bad_weak_ptr when this context is not owned by a shared_ptr.
  virtual std::shared_ptr<const LogContextBase> Join(
      const std::shared_ptr<const LogContextBase>& other) const = 0;
  // Every context's label and values into the record, in order.
  virtual void Write(LogRecordBase* record) const = 0;
  // Whether some label contains `text` (byte-wise substring). A label is the
  // format text before any value is filled in.
  virtual bool Contains(const char* text) const = 0;
  virtual ~LogContextBase() = default;
};

// One label, such as "Database", or "Server[%1%]" with the server's address.
class LogContext final : public LogContextBase,
                         public LogEntry,
                         public std::enable_shared_from_this<LogContext> {
 public:
  explicit LogContext(Vardent::Trace::Text label)
      : LogEntry(std::move(label), Vardent::Trace::Params()) {}
  // The values are copied now and delivered, in order, whenever the label is
  // written.
  template <class First, class... Rest>
  LogContext(Vardent::Trace::Text label, First&& first, Rest&&... rest)
      : LogEntry(std::move(label), Vardent::Trace::MakeParams(std::forward<First>(first),
                                                              std::forward<Rest>(rest)...)) {}

  std::shared_ptr<const LogContextBase> Join(
      const std::shared_ptr<const LogContextBase>& other) const override;
  void Write(LogRecordBase* record) const override;
  bool Contains(const char* text) const override;
};

// Several contexts, in the order they were joined.
class LogContextSet final : public LogContextBase,
                            public std::enable_shared_from_this<LogContextSet> {
 public:
  using Members = std::vector<std::shared_ptr<const LogContextBase>>;

  LogContextSet(std::shared_ptr<const LogContextBase> first,
                std::shared_ptr<const LogContextBase> second);
  LogContextSet(const Members& members, std::shared_ptr<const LogContextBase> further);
  LogContextSet(const Members& first, const Members& second);

  std::shared_ptr<const LogContextBase> Join(
      const std::shared_ptr<const LogContextBase>& other) const override;
  void Write(LogRecordBase* record) const override;
  bool Contains(const char* text) const override;

  const Members& GetMembers() const { return members_; }

 private:
  const Members members_;
};

}  // namespace LoggingLib
