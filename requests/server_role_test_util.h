// Wires a role for the length of a test, as the server's wiring does.
#pragma once

#include "requests/server_role.h"

namespace Vardent::testing {

class ScopedServerRole {
 public:
  explicit ScopedServerRole(ServerRole* role) { ServerRole::Set(role); }
  ~ScopedServerRole() { ServerRole::Set(nullptr); }
  ScopedServerRole(const ScopedServerRole&) = delete;
  ScopedServerRole& operator=(const ScopedServerRole&) = delete;
};

}  // namespace Vardent::testing
