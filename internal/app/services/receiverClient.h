#pragma once

// ProxyReceiverClient: the client of the cloud's receiver service. It is the generated stub
// interface: one unary call per method at its full path, with the caller's context (deadline and
// cancellation) and nothing of its own. Safe to call from any number of threads at once.

#include "dmz_receiver/dmz_receiver.grpc.pb.h"

namespace dmzproxy::services {

using ProxyReceiverClient = ::dmz_receiver::ProxyReceiver::StubInterface;

}  // namespace dmzproxy::services
