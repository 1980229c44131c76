// Each way the service executable's start fails on its command line, its
// configuration, a certificate, its data folder or an address, provoked in a
// child process: the exit status, the text on standard error, and the row of
// README.md's "Exit codes" table that gives that status with that text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/server_process_test_util.h"
#include "metadata_server/service_client_test_util.h"
#include "network/free_port_test_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"
#include "ssl/certificates_test_util.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

// Provokes start failures of the server one at a time and holds each against the README. One
// server run first leaves a good journal and snapshot; a table of cases then pairs an expected
// exit status and error text with a function that spoils a configuration or a folder. For each
// case the loop builds a fresh folder, applies that function, runs the server there until it
// exits, and looks for the text both on standard error and in a README row of the same status. The
// cases run in turn because they share one port, and a lock or socket taken for one case must be
// released before the next.
constexpr char kMainError[] = "Error in application main function: ";
// Where the journal's first record begins, after its header page.
constexpr size_t kJournalHeaderSize = 4096;
// Bytes 24 to 55 of the journal's header: the digest of the snapshot it names.
constexpr size_t kDigestAt = 24;
// More than the journal takes for a torn last write.
constexpr size_t kHoleSize = 70000;

// The rows of README.md's "Exit codes" table, by their status.
std::multimap<int, std::string> ExitCodeRows() {
  std::ifstream readme(README_FILE);
  std::multimap<int, std::string> rows;
  bool in_section = false;
  for (std::string line; std::getline(readme, line);) {
    // Each second-level heading decides anew whether the section is open, so the next one closes
    // it. A deeper heading starts with three signs, does not match the prefix and leaves the state
    // as it was.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Exit codes";
    if (!in_section || line.rfind("| ", 0) != 0) continue;
    // The first cell lies between the leading bar and the next one: in "| 52 | text" the search
    // from position 2 finds " |" at 4, and the 4 - 2 = 2 characters from position 2 are "52".
    const std::string status = line.substr(2, line.find(" |", 2) - 2);
    if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos) continue;
    rows.emplace(std::stoi(status), line);
  }
  return rows;
}

// Changes the first occurrence only. An absent `from` is a test failure, so a case cannot quietly
// run on a configuration it did not change; the assertion leaves this function, not its caller.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The folder's snapshot file, named by its digest.
fs::path SnapshotIn(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("snapshot.", 0) == 0) return entry.path();
  }
  // An ASSERT macro cannot be used in a function that returns a value, so the failure is recorded
  // and a path that names no real snapshot is returned.
  ADD_FAILURE() << "no snapshot in " << dir;
  return dir / "snapshot.none";
}

std::string Hex(const unsigned char* bytes, size_t size) {
  std::string text;
  // Two hexadecimal digits and the terminating null that snprintf writes.
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// A descriptor closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) { EXPECT_GE(descriptor, 0); }
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return descriptor_; }

 private:
  int descriptor_;
};

// A socket of `type` bound to 127.0.0.1:`port` (and listening, for TCP).
std::unique_ptr<Descriptor> Occupy(int type, uint16_t port) {
  // Close-on-exec keeps the socket out of the server's process, so resetting the holder here is
  // enough to free the port.
  auto socket_holder = std::make_unique<Descriptor>(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  // The server of an earlier case may leave connections in TIME_WAIT there.
  const int on = 1;
  EXPECT_EQ(setsockopt(socket_holder->Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(bind(socket_holder->Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // With SO_REUSEADDR on both sockets Linux lets two TCP sockets bind one address while neither
  // listens, so listening is what makes the port taken whatever the server sets. Datagram sockets
  // do not support listen.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(socket_holder->Get(), 1), 0);
  }
  return socket_holder;
}

class StartFailureTest : public testing::ServiceClientTest {
 protected:
  // A folder where a server made two changes and stopped: a snapshot and a
  // journal with records.
  void MakeState() {
    fs::create_directory(state_);
    fs::copy_file(dir_ / "config.xml", state_ / "config.xml");
    // Creates an empty journal: a start without the file fails, while an empty one with no
    // snapshot beside it is a fresh start.
    std::ofstream(state_ / "journal");
    testing::Server server(state_, {});
    ASSERT_TRUE(WaitSolo()) << server.Out() << server.Err();
    for (const char* path : {"one", "two"}) {
      auto mkdir = std::make_shared<MdsRequests::MkDir>();
      mkdir->path = path;
      ASSERT_EQ(Run(mkdir), 0u);
    }
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0);
  }

  const fs::path state_ = dir_ / "state";
};

TEST_F(StartFailureTest, EveryStatusHasItsRowInTheReadme) {
  // A fatal assertion inside MakeState returns only from MakeState; this wrapper ends the test
  // too, instead of letting the cases run on half-made files.
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string good = testing::ReadFile(dir_ / "config.xml");
  const std::string port = std::to_string(port_);
  const Ssl::testing::TestCertificates certificates;
  const std::string ca_pair = "<CheckFiles><Pair><Certificate>" + certificates.ca.certificate +
                              "</Certificate><RevocationList>" + certificates.ca_crl_empty +
                              "</RevocationList></Pair></CheckFiles>";
  auto security = [&](const std::string& certificate, const std::string& key,
                      const std::string& options = "") {
    // Captures by value because the returned function runs later, in the loop, when the strings
    // passed to `security` are gone. `set` does the same.
    return [=](std::string& config, const fs::path&) {
      // The closing bracket in the searched tag matters: it keeps the end tag of the
      // MetadataServers list from matching, so the section goes in at the end of the server's own
      // element.
      Replace(config, "</MetadataServer>",
              "<Security>" + options + "<CertificatePath>" + certificate +
                  "</CertificatePath><PrivateKeyPath>" + key + "</PrivateKeyPath>" + ca_pair +
                  "</Security></MetadataServer>");
    };
  };
  auto unchanged = [](std::string&, const fs::path&) {};
  auto set = [](const std::string& from, const std::string& to) {
    return [=](std::string& config, const fs::path&) { Replace(config, from, to); };
  };
  std::unique_ptr<Descriptor> occupied;  // held while a case runs
  struct Case {
    std::string name;
    int status;
    std::string text;  // on standard error, and in the status's row
    std::function<void(std::string& config, const fs::path& dir)> prepare;
    bool from_state = false;  // starts on the stopped server's files
    std::vector<std::string> args = {};
    std::string row = "";  // in the row, when it differs from `text`
  };
  const std::vector<Case> cases = {
      {"missing configuration file",
       1,
       "Error on open file 'none.xml'",
       unchanged,
       false,
       {"--config-file=none.xml"},
       "Error on open file '<file>'"},
      {"missing journal", 1, "transactions_journal:72 (Start) System call failed with error",
       [](std::string&, const fs::path& dir) { fs::remove(dir / "journal"); }},
      {"missing snapshot",
       1,
       "No such file or directory} while opening file 'snapshot.",
       [](std::string&, const fs::path& dir) { fs::remove(SnapshotIn(dir)); },
       true,
       {},
       "No such file or directory} while opening file '<snapshot>'"},
      {"command line", 7, "wrong style of command line", unchanged, false, {"-x"}},
      {"journal folder is a file",
       16,
       "Not a directory' while opening directory 'sub'",
       [](std::string& config, const fs::path& dir) {
         std::ofstream(dir / "sub");
         Replace(config, "<JournalFile>journal<", "<JournalFile>sub/journal<");
       },
       false,
       {},
       "' while opening directory '<folder>'"},
      {"wrong root", 25, "Can't load configuration file",
       [](std::string& config, const fs::path&) {
         // Both tags are renamed so that the document stays well formed and fails for its root's
         // name, unlike the malformed case, which loses its end tag.
         Replace(config, "<CorvaneConfiguration>", "<Other>");
         Replace(config, "</CorvaneConfiguration>", "</Other>");
       }},
      {"missing key", 27, "No such tag name: ", set("<ThreadCount>2</ThreadCount>", "")},
      {"malformed", 28, "Bad XML.", set("</CorvaneConfiguration>", "")},
      {"missing certificate file", 35, "Bad own x509 file",
       security((dir_ / "none.pem").string(), certificates.server.key)},
      {"key of another certificate", 35, "Bad own certificate file!",
       security(certificates.server.certificate, certificates.client.key)},
      {"journal in use", 52, "is in use by another server",
       [&](std::string&, const fs::path& dir) {
         // An flock lock belongs to the open file, so the server's own open of the same lock file
         // conflicts with it. It lasts until `occupied` is reset.
         occupied = std::make_unique<Descriptor>(
             open((dir / "journal.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_EQ(flock(occupied->Get(), LOCK_EX | LOCK_NB), 0);
       }},
      {"hole", 72, "Hole in transaction journal file",
       [](std::string&, const fs::path& dir) {
         std::ofstream(dir / "journal", std::ios::binary | std::ios::app)
             << std::string(kHoleSize, '\x55');
       },
       true},
      {"record out of order", 74, "Unexpected transaction id",
       [](std::string&, const fs::path& dir) {
         // The first record written again in place of the second.
         std::string journal = testing::ReadFile(dir / "journal");
         ASSERT_GT(journal.size(), kJournalHeaderSize + 16);
         // A record is 16 bytes followed by a body whose length is in the first 8 of them. With a
         // body of 40, `first` is 56 bytes and the new file 4096 + 56 + 56 = 4208. Both copies are
         // intact, so what is wrong is the repeated id.
         uint64_t body = 0;
         std::memcpy(&body, journal.data() + kJournalHeaderSize, sizeof(body));
         const std::string first = journal.substr(kJournalHeaderSize, 16 + body);
         std::ofstream(dir / "journal", std::ios::binary | std::ios::trunc)
             << journal.substr(0, kJournalHeaderSize) << first << first;
       },
       true},
      {"not a journal", 78, "Invalid file or unsupported transaction log file format version.",
       [](std::string&, const fs::path& dir) { std::ofstream(dir / "journal") << "not one"; }},
      {"emptied journal", 79, "is empty but",
       [](std::string&, const fs::path& dir) { fs::resize_file(dir / "journal", 0); }, true},
      {"missing journal folder",
       87,
       "Directory 'missing' doesn't exist",
       set("<JournalFile>journal<", "<JournalFile>missing/journal<"),
       false,
       {},
       "Directory '<folder>' doesn't exist"},
      {"port 0", 148, "Listening on random port",
       set("<ListenInterface>127.0.0.1:" + port, "<ListenInterface>127.0.0.1:0")},
      {"no host", 148, "Listening on random port",
       set("<ListenInterface>127.0.0.1:", "<ListenInterface>:")},
      {"open files beyond any limit", 152, "Failed to set the maximum file descriptor number",
       set("<ThreadCount>2</ThreadCount>", "<ThreadCount>2</ThreadCount><MaxFiles>" +
                                               std::to_string(uint64_t{1} << 40) + "</MaxFiles>")},
      {"snapshot of no format", 155, "Unknown snapshot file format version.",
       [](std::string&, const fs::path& dir) {
         const std::string garbage = "no snapshot format starts so";
         unsigned char digest[SHA256_DIGEST_LENGTH];
         // The file is named by its true digest and the journal is pointed at it, so the garbage
         // is found and matches its name, leaving its format as the fault.
         SHA256(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), digest);
         std::ofstream(dir / ("snapshot." + Hex(digest, sizeof(digest)))) << garbage;
         std::string journal = testing::ReadFile(dir / "journal");
         // The 32 bytes replaced are as many as those written, so the records after the header
         // keep their places.
         journal.replace(kDigestAt, sizeof(digest), reinterpret_cast<const char*>(digest),
                         sizeof(digest));
         std::ofstream(dir / "journal", std::ios::binary | std::ios::trunc) << journal;
       },
       true},
      {"damaged snapshot", 157, "Snapshot hash mismatch.",
       [](std::string&, const fs::path& dir) {
         const fs::path snapshot = SnapshotIn(dir);
         std::string bytes = testing::ReadFile(snapshot);
         // Inverting all bits is sure to change the byte, whatever it was. The file keeps its name
         // and size, so its content no longer matches the digest in the name.
         bytes[0] = static_cast<char>(~bytes[0]);
         std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << bytes;
       },
       true},
      {"unknown cipher", 200, "SSL_CTX_set_cipher_list",
       security(certificates.server.certificate, certificates.server.key,
                "<SslOptions><CipherList>NO-SUCH-CIPHER</CipherList></SslOptions>")},
      {"listen address in use", 220, "network/listener:48 (Listen) System call failed with error",
       [&](std::string&, const fs::path&) { occupied = Occupy(SOCK_STREAM, port_); }},
      {"registration address in use", 220,
       "network/udp_socket:36 (Bind) System call failed with error",
       [&](std::string&, const fs::path&) { occupied = Occupy(SOCK_DGRAM, port_); }},
      {"address of another host", 220, "Cannot assign requested address",
       [&](std::string& config, const fs::path&) {
         // Listed as the group's own, so that only the listen fails.
         Replace(config, "<ListenInterface>127.0.0.1:", "<ListenInterface>192.0.2.1:");
         // The list entry has to change along with the interface, or the start would fail as in
         // the case of an own address outside the list.
         Replace(config, "<Item>127.0.0.1:" + port + "</Item>",
                 "<Item>192.0.2.1:" + port + "</Item>");
       }},
      {"registration address without host", 221, "Socket create failed",
       set("<StorageRegistrationInterface>127.0.0.1:", "<StorageRegistrationInterface>:")},
      {"value out of range",
       255,
       "The check parameter SendPeriod ended with error.",
       set("<SendPeriod><Seconds>1</Seconds>", "<SendPeriod><Seconds>0</Seconds>"),
       false,
       {},
       "The check parameter <Key> ended with error."},
      {"duration without unit", 255, "Invalid duration period",
       set("<SendPeriod><Seconds>1</Seconds>", "<SendPeriod><Weeks>1</Weeks>")},
      {"own address not in the group's list",
       255,
       "(ListenInterface) is not in MetadataServers (127.0.0.1:" + port + ").",
       set("<ListenInterface>127.0.0.1:" + port,
           "<ListenInterface>127.0.0.1:" + std::to_string(port_ + 1)),
       false,
       {},
       "(ListenInterface) is not in MetadataServers (<items>)."},
  };
  const std::multimap<int, std::string> rows = ExitCodeRows();
  ASSERT_FALSE(rows.empty()) << README_FILE;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / ("case" + std::to_string(i));
    if (c.from_state) {
      fs::copy(state_, dir, fs::copy_options::recursive);
    } else {
      fs::create_directory(dir);
      std::ofstream(dir / "journal");
    }
    std::string config = good;
    // Runs after the folder is filled, since some cases remove or damage those files, and before
    // the configuration is written, since others edit its text. The write below also replaces the
    // configuration copied from the stopped server.
    c.prepare(config, dir);
    std::ofstream(dir / "config.xml") << config;
    testing::Server server(dir, c.args);
    EXPECT_EQ(server.Wait(), c.status);
    // Only after the server has exited, so the lock or port was held for its whole start. Kept any
    // longer, it would make later cases on the same port fail for the wrong reason.
    occupied.reset();
    const std::string err = server.Err();
    // Searching backwards from position 0 can match only at the start, so the error must be the
    // first thing on standard error.
    EXPECT_EQ(err.rfind(kMainError, 0), 0u) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;

    const std::string row_text = c.row.empty() ? c.text : c.row;
    bool found = false;
    // One matching row among those of this status is enough; the right text under another status
    // does not count.
    for (auto [at, end] = rows.equal_range(c.status); at != end; ++at)
      found |= at->second.find(row_text) != std::string::npos;
    EXPECT_TRUE(found) << "README.md's Exit codes table has no row for status " << c.status
                       << " with \"" << row_text << "\"";
  }
}

}  // namespace
}  // namespace Vardent
