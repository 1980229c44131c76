// The seams by which the lower rooms reach the higher ones, all set in one
// place: with the module list in main.cpp, this shows the whole graph.
#pragma once

namespace Vardent {

// Made once every module exists and before any starts (the journal replays
// at its start and needs the factory), and gone before any is destroyed;
// the MetadataServer module holds it. Sets, for the modules that exist:
//   the role (ServerRole)               -> the redundancy module
//   the role's follower                 -> the transaction queue
//   on entering Master or Solo          -> the chunk id generator's reseed
//   the journal's record factory        -> the transaction classes
//   Transaction's journal push          -> the journal writer
//   Transaction's request sender        -> replays to peers
//   the queue's inquiry sender and
//   snapshot downloader                 -> the replication transport
// Tests that run modules without the whole server make one too.
class ServerWiring {
 public:
  ServerWiring();
  ~ServerWiring();
  ServerWiring(const ServerWiring&) = delete;
  ServerWiring& operator=(const ServerWiring&) = delete;
};

}  // namespace Vardent
