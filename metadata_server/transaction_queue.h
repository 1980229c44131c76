// The queue that numbers and applies transactions.
#pragma once

#include "common/module.h"

namespace Vardent {

// Stand-in: reads nothing, starts nothing, until the real one is built.
class TransactionQueue : public Module<TransactionQueue> {
 public:
  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}
  void Stop() {}
};

}  // namespace Vardent
