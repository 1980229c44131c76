// Stand-ins for the deprecated transactions: the current request classes read and answered in the
// older layouts.
#pragma once

#include "requests/file_info.h"
#include "requests/mds_transaction_requests.h"

namespace Vardent::testing {

class OldLockFile : public MdsRequests::LockFile {
 public:
  void VisitParameters(RequestTaskBase& task) override {
    MdsRequests::Deprecated::VisitLockFileParameters(*this, task);
  }
};

class OldExtendedOpenCreate : public MdsRequests::ExtendedOpenCreate {
 public:
  void VisitParameters(RequestTaskBase& task) override {
    MdsRequests::Deprecated::VisitExtendedOpenCreateParameters(*this, task);
  }
  void VisitResponse(RequestTaskBase& task) override {
    MdsRequests::Deprecated::VisitExtendedOpenCreateResponse(*this, older, task);
  }

  // What the answer carries, and what a read answer arrives in.
  Deprecated::FileInfo older;
};

}  // namespace Vardent::testing
