// The record of one registered storage server.
#pragma once

#include <string>
#include <utility>

namespace Vardent {

// Stand-in until the servers monitor is built: only the address. Fragment
// slots and garbage entries refer to a server by identity, so a record never
// moves while it is registered.
class Server {
 public:
  explicit Server(std::string address) : address_(std::move(address)) {}
  Server(Server const&) = delete;
  Server& operator=(Server const&) = delete;

  // "host:port" as registered.
  std::string const& GetAddress() const { return address_; }

 private:
  std::string address_;
};

}  // namespace Vardent
