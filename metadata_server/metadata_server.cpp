// The request wiring of the metadata server.
#include "metadata_server/metadata_server.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "connection_manager/dispatcher.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/chunk_id_generator.h"
#include "metadata_server/database/database.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/replay_order.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "requests/mds_requests.h"

namespace Vardent {

namespace {

// Registers with the connection manager the handlers through which the server answers its
// requests. Changes become transaction objects: their acceptor notes whether the sender is a
// configured peer, takes a replay ticket where order matters, and leaves execution to a handler
// that runs later. The other requests go to small lambdas that check the server's role or
// readiness and then call the database, the journal, the redundancy module or the id generator.
// Start looks up these modules first, and the lambdas keep plain pointers to them, so the modules
// must outlive the serving of requests.
constexpr char kSourceFile[] = "metadata_server/metadata_server";

// The request id a transaction class is read under: the older layouts come
// under ids of their own.
template <class XTransaction>
constexpr uint64_t AcceptedId() {
  // Decided at compile time: the branch not taken is discarded, so a class without kOldTypeId
  // still compiles. A class that has both constants is registered under kOldTypeId.
  if constexpr (requires { XTransaction::kOldTypeId; }) {
    return XTransaction::kOldTypeId;
  } else {
    return XTransaction::kType;
  }
}

// Turns a null instance into an exception that names the module, so that the caller can go on with
// plain references.
template <class T>
T& Need(T* module, const char* name) {
  if (module == nullptr) {
    VARDENT_THROW(0x980097, kSourceFile, __LINE__, "Start", "Module %1% is not running.",
                  std::string(name));
  }
  return *module;
}

// The numeric address of `peer`, without its port. Asked for every
// change; the connections one thread serves mostly come from one host (a
// slave's from its master), so the last host's text is kept.
const std::string& AddressOf(const Network::EndPoint& peer) {
  // Kept per thread, so no lock is needed. The returned reference points into this thread's cache:
  // a later call on the same thread for another host overwrites the text, so a caller that needs
  // it longer must copy it.
  thread_local Network::EndPoint last_host;
  thread_local std::string last_address;
  // The key: the peer with its port zeroed (sin_port and sin6_port lie at
  // the same offset).
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  // Work on a copy: the port is wiped in the key only, and the caller's endpoint stays as it was.
  Network::EndPoint host = peer;
  const sa_family_t family = host.GetData()->sa_family;
  // The length must cover the port field, or the memset would write beyond the stored address.
  // Addresses of other families have no port at this offset and are compared whole.
  if ((family == AF_INET || family == AF_INET6) &&
      host.GetLength() >= offsetof(sockaddr_in, sin_port) + sizeof(in_port_t)) {
    std::memset(reinterpret_cast<char*>(host.GetData()) + offsetof(sockaddr_in, sin_port), 0,
                sizeof(in_port_t));
  }
  // With ports zeroed, connections from ports 4001 and 4002 of one host give equal keys, and the
  // second reuses the text. Lengths are compared first, so memcmp never reads past the shorter
  // address.
  if (last_host.Empty() || host.GetLength() != last_host.GetLength() ||
      std::memcmp(host.GetData(), last_host.GetData(), host.GetLength()) != 0) {
    // The text is set before the key: if GetAddress throws, the old key still matches the old
    // text. The other way round, the new host would be cached with the previous host's address.
    last_address = peer.GetAddress();
    last_host = host;
  }
  return last_address;
}

// Whether the connection comes from the address of a configured peer.
bool FromPeer(Network::AsyncStream& stream) {
  Redundancy* const redundancy = Redundancy::Instance();
  // Alone it has no peers, and the address need not be looked up.
  if (redundancy == nullptr || redundancy->GetState() == RedundancyTraits::Solo) return false;
  // A failure to get or look up the address counts as "not a peer", so the change is then handled
  // as an outsider's rather than ending the acceptor with an exception.
  try {
    return redundancy->IsPeerAddress(AddressOf(stream.GetPeer()));
  } catch (const Error&) {
    return false;
  }
}

// Reads the state afresh on each call, since the acceptor asks when a request arrives and
// RefusedOnSlave asks again when its handler runs.
bool IsSlave() {
  Redundancy* const redundancy = Redundancy::Instance();
  return redundancy != nullptr && redundancy->GetState() == RedundancyTraits::Slave;
}

// A slave takes replays (numbered changes) from its peers only: any other
// is refused through `completion`, and true returned.
bool RefusedOnSlave(const Transaction& transaction, bool from_peer,
                    const RequestCompletion& completion) {
  // Index 0 marks a change without a number, which passes here whatever the role. On a slave,
  // index 57 from a stranger is refused, while the same change from a peer, or on a server in
  // another state, goes on.
  if (transaction.GetIndex() == 0 || from_peer || !IsSlave()) return false;
  // The error uses up the completion: after a true result the caller must neither execute the
  // transaction nor complete it again.
  PostCompletion(completion,
                 VARDENT_ERROR(0x980097, kSourceFile, __LINE__, "Execute", "Wrong MDS state."));
  return true;
}

}  // namespace

MetadataServer::MetadataServer() {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("MetadataServer"))));
}

MetadataServer::~MetadataServer() = default;

// Registers one transaction class. The acceptor makes a new object for each request, settles what
// depends on the connection, sets the handler and only then passes the object on to be read and
// run.
template <class XTransaction>
void MetadataServer::AddTransactionAcceptor(Ssl::UniversalConnectionManager& manager) {
  manager.AddAcceptor(
      AcceptedId<XTransaction>(), [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                             const std::weak_ptr<Dispatcher>& dispatcher) {
        auto transaction = std::make_shared<XTransaction>();
        // The dispatcher holds the request while its handler runs, so a
        // plain pointer does; an owning one would keep the request alive
        // for ever when its fields never arrive.
        XTransaction* const raw = transaction.get();
        // Found while the stream is at hand and captured by value, so the handler needs no access
        // to the connection.
        const bool from_peer = FromPeer(*stream);
        // On a slave, a peer's replays reach the queue in the order they
        // were read, though their handlers run on several workers.
        std::shared_ptr<ReplayOrder::Ticket> ticket;
        // The place in the order has to be taken here, as the request comes in; taken inside the
        // handler, it would follow the order in which workers happen to run.
        if (from_peer && IsSlave()) ticket = ReplayOrder::Take(stream);
        if (ticket == nullptr) {
          // Small enough for the handler to keep in place: no allocation.
          transaction->SetHandler(RequestHandler([raw, from_peer](RequestCompletion completion) {
            // The index is tested in the handler, not in the acceptor, because it is known only
            // once the transaction's fields have been read.
            if (!RefusedOnSlave(*raw, from_peer, completion)) raw->Execute(std::move(completion));
          }));
        } else {
          transaction->SetHandler(
              RequestHandler([raw, from_peer, ticket](RequestCompletion completion) {
                if (RefusedOnSlave(*raw, from_peer, completion)) return;
                // A change without a number is no replay: it gives up its ticket and runs directly
                // instead of through Run.
                if (raw->GetIndex() == 0) {
                  ticket->Skip();
                  raw->Execute(std::move(completion));
                  return;
                }
                ticket->Run([raw, completion] { raw->Execute(completion); });
              }));
        }
        // The handler must be set before this call, which gives the transaction away. Moving the
        // shared pointer leaves the object where it is, so `raw` still points to it.
        manager.ExecuteServerRequest(stream, dispatcher, std::move(transaction),
                                     RequestCompletion());
      });
}

// All five modules must exist by now. The lookups come before the first acceptor, so a missing
// module throws with nothing registered.
void MetadataServer::Start() {
  Ssl::UniversalConnectionManager& manager =
      Need(Ssl::UniversalConnectionManager::Instance(), "UniversalConnectionManager");
  Database& database = Need(Database::Instance(), "Database");
  TransactionsJournal& journal = Need(TransactionsJournal::Instance(), "TransactionsJournal");
  Redundancy& redundancy = Need(Redundancy::Instance(), "Redundancy");
  ChunkIdGenerator& generator = Need(ChunkIdGenerator::Instance(), "ChunkIdGenerator");

  AddTransactionAcceptor<SetFragmentTransaction>(manager);
  AddTransactionAcceptor<MkDirTransaction>(manager);
  AddTransactionAcceptor<RmDirTransaction>(manager);
  AddTransactionAcceptor<DropFileTransaction>(manager);
  AddTransactionAcceptor<RenameFileTransaction>(manager);
  AddTransactionAcceptor<RenameFileOverwriteTransaction>(manager);
  AddTransactionAcceptor<SwapFilesTransaction>(manager);
  AddTransactionAcceptor<CloneFileTransaction>(manager);
  AddTransactionAcceptor<LockFileTransaction>(manager);
  AddTransactionAcceptor<Deprecated::LockFileTransaction>(manager);
  AddTransactionAcceptor<UnlockFileTransaction>(manager);
  AddTransactionAcceptor<ExtendedOpenCreateTransaction>(manager);
  AddTransactionAcceptor<Deprecated::ExtendedOpenCreateTransaction>(manager);
  AddTransactionAcceptor<SetNKQTransaction>(manager);
  AddSimpleAcceptors(manager, database, journal, redundancy, generator);

  // The date and time are those of compiling this source file, not of linking the program.
  VARDENT_LOG(*this, LoggingLib::Raredump, "Started. Built: " __DATE__ "/" __TIME__ ".");
}

// Only logs: the acceptors stay registered with the connection manager.
void MetadataServer::Stop() { VARDENT_LOG(*this, LoggingLib::Raredump, "Stopped."); }

// In these handlers, const parameters come from the request and the others are filled for the
// reply. The results of CheckServable and EnsureIsMain are not examined, so they can stop a
// request only by throwing; they must therefore precede the work they guard.
void MetadataServer::AddSimpleAcceptors(Ssl::UniversalConnectionManager& manager,
                                        Database& database, TransactionsJournal& journal,
                                        Redundancy& redundancy, ChunkIdGenerator& generator) {
  using namespace MdsRequests;
  using OlderInfo = Vardent::Deprecated::FileInfo;
  // The lambdas outlive this call, so they capture copies of these pointers rather than anything
  // local.
  Database* const db = &database;
  TransactionsJournal* const jn = &journal;
  Redundancy* const rd = &redundancy;
  ChunkIdGenerator* const gen = &generator;

  manager.AddSimpleAcceptor<FetchServerList>(
      [db, rd](uint16_t& delay, std::vector<std::string>& servers) {
        rd->EnsureIsMain();
        // The reply carries the delay in 16 bits, so the value has to lie within 0 to 65535.
        delay = static_cast<uint16_t>(db->GetServerList(servers));
      });
  manager.AddSimpleAcceptor<UpdateChunkTable>(
      [db, rd](const std::multimap<std::string, uint64_t>& chunks) {
        rd->EnsureIsMain();
        db->UpdateChunksForServer(chunks);
      });
  manager.AddSimpleAcceptor<RestoreFragment>(
      [db](const uint64_t& fragment) { db->RestoreFragment(fragment); });
  manager.AddSimpleAcceptor<AllocateChunkIDs>([gen, rd](uint64_t& first, uint32_t& count) {
    // Checked before Allocate, so that a server that is not main uses up no ids.
    rd->EnsureIsMain();
    gen->Allocate(first, count);
  });
  manager.AddSimpleAcceptor<GetFileInfo>([db, jn](const std::string& path, FileInfo& info) {
    jn->CheckServable();
    info = db->GetFileInfo(path);
  });
  manager.AddSimpleAcceptor<MdsRequests::Deprecated::GetFileInfo>(
      [db, jn](const std::string& path, OlderInfo& info) {
        jn->CheckServable();
        // The query is the same as for the current layout; only the result is converted, so both
        // requests answer from the same data.
        info = OlderInfo(db->GetFileInfo(path));
      });
  manager.AddSimpleAcceptor<GetFileXInfo>(
      [db, jn](const std::string& path, FileInfo& info, std::string& text) {
        jn->CheckServable();
        info = db->GetFileXInfo(path, text);
      });
  manager.AddSimpleAcceptor<GetFileInfoEx>(
      [db, jn](const std::string& path, const uint16_t& prefix, FileInfo& info, uint64_t& total) {
        jn->CheckServable();
        info = db->GetFileInfoEx(path, prefix, total);
      });
  manager.AddSimpleAcceptor<MdsRequests::Deprecated::GetFileInfoEx>(
      [db, jn](const std::string& path, const uint16_t& prefix, uint64_t& logical_size,
               uint32_t& fragment_size, uint8_t& n, uint8_t& k, uint64_t& total) {
        jn->CheckServable();
        const FileInfo info = db->GetFileInfoEx(path, prefix, total);
        logical_size = info.logicalSize;
        fragment_size = info.fragmentSize;
        n = info.n;
        k = info.k;
      });
  manager.AddSimpleAcceptor<GetFileList>(
      [db, jn](const std::string& prefix, EncodedNameList<uint64_t>& files) {
        jn->CheckServable();
        db->GetFileList(prefix, files);
      });
  manager.AddSimpleAcceptor<GetFilesInfoList>(
      [db, jn](const std::string& prefix, std::map<std::string, FileInfo>& files) {
        jn->CheckServable();
        db->GetFilesInfoList(prefix, files);
      });
  manager.AddSimpleAcceptor<MdsRequests::Deprecated::GetFilesInfoList>(
      [db, jn](const std::string& prefix, std::map<std::string, OlderInfo>& files) {
        jn->CheckServable();
        // The database fills the current layout only, so the list is fetched into a temporary and
        // converted entry by entry.
        Database::FilesInfoList current;
        db->GetFilesInfoList(prefix, current);
        files.clear();
        // Names that come in ascending order each belong at the end, so the hint spares a search
        // of the tree for every insertion.
        for (const auto& [name, info] : current) files.emplace_hint(files.end(), name, info);
      });
  manager.AddSimpleAcceptor<GetFragmentInfo>([db, rd, jn](const std::string& path,
                                                          const uint32_t& index, uint64_t& fragment,
                                                          std::vector<std::string>& holders) {
    // This lookup needs both conditions: the journal must be servable and this server must be
    // main.
    jn->CheckServable();
    rd->EnsureIsMain();
    fragment = db->GetFragmentInfo(path, index, holders);
  });
  manager.AddSimpleAcceptor<GetDirStatistics>(
      [db, jn](const std::string& prefix, DirStatistics& statistics) {
        jn->CheckServable();
        statistics = db->GetDirStatistics(prefix);
      });
  manager.AddSimpleAcceptor<GetAllocationInfo>(
      [db, jn](const std::string& path, const uint64_t& offset, uint32_t& fragment_size, uint8_t& k,
               std::vector<uint32_t>& sizes) {
        jn->CheckServable();
        db->GetAllocationInfo(path, offset, fragment_size, k, sizes);
      });
  manager.AddSimpleAcceptor<GetLockInfo>(
      [db, jn](const std::string& path, const uint64_t& id, uint8_t& type) {
        jn->CheckServable();
        type = db->GetLockInfo(path, id);
      });
  manager.AddSimpleAcceptor<GetMaster>([rd](std::string& master) { master = rd->GetMaster(); });
  manager.AddSimpleAcceptor<GetState>(
      [rd](RedundancyTraits::StateType& state) { state = rd->GetState(); });
  manager.AddSimpleAcceptor<FlushDatabase>([jn] { jn->Flush(); });
  // Only a configured peer may have the journal streamed to it: anyone else
  // could point the server at an address of its choosing.
  manager.AddSimpleAcceptor<InquireTransactions>([jn, rd](const uint64_t& from, const uint64_t& to,
                                                          const std::string& requester,
                                                          SnapshotDigest& digest, uint64_t& first) {
    // The address tested is the one named in the request, since that is where SendTransactions is
    // told to send.
    if (!rd->IsPeer(requester)) {
      VARDENT_THROW(0x980097, kSourceFile, __LINE__, "InquireTransactions", "Request rejected.");
    }
    jn->SendTransactions(from, to, requester, digest, first);
  });
  manager.AddSimpleAcceptor<DownloadSnapshot>(
      [jn](std::shared_ptr<File>& file, const SnapshotDigest& digest) {
        file = jn->OpenSnapshotForReading(digest);
      });
  manager.AddSimpleAcceptor<DownloadSnapshotFrom>(
      [jn](std::shared_ptr<File>& file, const SnapshotDigest& digest, const uint64_t& offset) {
        file = jn->OpenSnapshotForReading(digest);
        const uint64_t size = file->GetSize();
        // An offset equal to the size is accepted: with 1000 bytes, 1000 passes, as for a download
        // with nothing left to fetch, and 1001 is refused.
        if (offset > size) {
          VARDENT_THROW(0x980001, kSourceFile, __LINE__, "DownloadSnapshotFrom",
                        "Offset %1% lies beyond the snapshot's %2% bytes.", offset, size);
        }
      });
  manager.AddSimpleAcceptor<DropSnapshot>(
      [jn](const SnapshotDigest& digest) { jn->DropSnapshot(digest); });
}

}  // namespace Vardent
