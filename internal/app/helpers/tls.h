#pragma once

// Mutual-TLS transport credentials for gRPC, made from three PEM files (CA bundle, certificate,
// private key). The files are read and checked once, at the call; later changes to them have no
// effect on credentials already made. Only the given CA bundle is trusted, never the system store.
// Thread-safe: the functions share no state.

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "pkg/utils/status.h"

namespace dmzproxy::helpers {

// Client credentials that present the certificate of `certFile`/`keyFile`. Without `skipVerify`,
// the server's chain must lead to a certificate of `caFile` and the server's certificate must
// name the host part of the dialled address; with `skipVerify`, neither is checked.
// Errors: a file that cannot be read ("open <path>: <reason>"); "failed to add server CA's
// certificate" when `caFile` holds no PEM certificate; the key-pair error when the certificate or
// the key is missing, unparsable or the two do not belong together.
Result<std::shared_ptr<grpc::ChannelCredentials>> LoadClientTLSCredentials(
    const std::string& caFile, const std::string& certFile, const std::string& keyFile,
    bool skipVerify);

// Server credentials that present the certificate of `certFile`/`keyFile` and require of every
// client a certificate that a certificate of `caFile` signs; other clients fail the handshake.
// Errors as for LoadClientTLSCredentials, with "failed to add CA's certificate" for a CA file
// without a PEM certificate.
Result<std::shared_ptr<grpc::ServerCredentials>> LoadServerTLSCredentials(
    const std::string& caFile, const std::string& certFile, const std::string& keyFile);

}  // namespace dmzproxy::helpers
