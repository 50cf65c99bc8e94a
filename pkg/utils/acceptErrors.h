#pragma once

// What an accept(2) error says about the listener, for the code that accepts again or stops.

#include <cerrno>

namespace dmzproxy::utils {

// An error that the system reports for a connection it has taken off the listener's queue
// already (Linux passes the new socket's pending network errors on): that connection is gone,
// and the next may be accepted at once.
inline bool AcceptLostConnection(int error) {
  switch (error) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENOSR:
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// An error that says the listening socket itself is unusable: accepting again cannot succeed.
inline bool AcceptListenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

}  // namespace dmzproxy::utils
