#pragma once

// ListenTCP: a listening TCP socket made without SO_REUSEPORT, so that a taken port is an error
// and not a silently shared one, with the system's reason in the error text.

#include <string>
#include <string_view>

#include "pkg/utils/status.h"

namespace dmzproxy::utils {

struct ListeningSocket {
  int Fd = -1;          // owned by the caller
  std::string Address;  // the bound address, as "127.0.0.1:43117" or "[::]:8080"
  int Port = 0;
};

// Binds and listens on `address` ("host:port"; "[v6]:port"; an empty host means every address,
// with the IPv6 wildcard taking IPv4 too; port 0 picks a free port). Errors start with
// "listen tcp <address>: " and go on with "missing port in address", "invalid port",
// "lookup <host>: <reason>", or the failing step and the system's text, as in
// "bind: Address already in use".
Result<ListeningSocket> ListenTCP(std::string_view address);

}  // namespace dmzproxy::utils
