// The module that binds every request id the metadata server serves to its
// handler: the namespace changes to their transactions, the other requests
// to the database, the journal, the redundancy module and the chunk id
// generator.
#pragma once

#include <memory>

#include "common/module.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/server_wiring.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {

class ChunkIdGenerator;
class Database;
class Redundancy;
class TransactionsJournal;

// Last of the module chain, so made once every other module exists: it
// wires their seams then (ServerWiring) and unwires them when it goes,
// before any other. Started once the connection manager listens
// and the database, the journal and the redundancy module run; stopped
// first. Acceptors are never removed: requests are served until the
// connection manager stops, and once the redundancy module has stopped
// (Disabled) changes and main-only queries are refused while read-only
// queries are still answered.
//
// Handlers take no lock of their own; the modules they call lock what they
// need. Any Error a handler throws becomes the reply's result code.
//
// Log context "MetadataServer".
class MetadataServer : public Module<MetadataServer>, public LoggingLib::LoggingClass {
 public:
  MetadataServer();
  ~MetadataServer() override;

  // The module has no configuration.
  void LoadConfiguration(Xml::Section const& /*section*/) override {}
  void UpdateConfiguration(Xml::Section const& /*section*/) override {}

  // Registers the fourteen transaction acceptors, then the twenty-two
  // simple ones; throws when a module they need does not exist.
  void Start();
  void Stop();

 private:
  // Each request of XTransaction's id becomes a new XTransaction, executed
  // through the transaction queue once its fields are read.
  template <class XTransaction>
  void AddTransactionAcceptor(Ssl::UniversalConnectionManager& manager);

  void AddSimpleAcceptors(Ssl::UniversalConnectionManager& manager, Database& database,
                          TransactionsJournal& journal, Redundancy& redundancy,
                          ChunkIdGenerator& generator);

  const ServerWiring wiring_;
};

}  // namespace Vardent
