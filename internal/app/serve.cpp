// The listeners' serve functions.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/app/app.h"
#include "internal/app/pprof.h"
#include "pkg/gateway/server.h"
#include "pkg/httprouter/router.h"
#include "pkg/httprouter/server.h"

// Exact texts: operators and tests match on them.

namespace dmzproxy::app {
namespace {

// Runs one HTTP listener, with or without TLS as its section says. The certificate files are read
// from the section only in the TLS case.
Status serveHTTP(const configs::HTTPConfig& section, const httprouter::Router& router,
                 const std::string& address, logger::LoggerPtr logger) {
  if (section.TLSEnabled) {
    return httprouter::ListenAndServeTLS(router, address, section.ServerCertFile,
                                         section.ServerKeyFile, std::move(logger));
  }
  return httprouter::ListenAndServe(router, address, std::move(logger));
}

}  // namespace

// Serves on the calling thread. An error is logged at Warn and the method returns, so a failed
// HTTP listener does not end the process, unlike a failed gRPC one.
void App::ServeInnerHTTP() {
  const configs::HTTPConfig& section = Config.HTTPInner;
  const std::string address = fmt::format("{}:{}", section.Host, section.Port);
  Logger->Info("serve inner {} on {}", section.Protocol, address);
  if (Status s = serveHTTP(section, *HttpInnerRouter, address, Logger); !s.ok()) {
    Logger->Warn("ServeInnerHttp err: {}", s.message());
  }
}

// Works as ServeInnerHTTP does, with the outer section and the outer router.
void App::ServeOuterHTTP() {
  const configs::HTTPConfig& section = Config.HTTPOuter;
  const std::string address = fmt::format("{}:{}", section.Host, section.Port);
  Logger->Info("serve outer {} on {}", section.Protocol, address);
  if (Status s = serveHTTP(section, *HttpOuterRouter, address, Logger); !s.ok()) {
    Logger->Warn("ServeOuterHttp err: {}", s.message());
  }
}

// Start and Wait are separate steps, so a failed start is told apart from a later stop: the first
// is Fatal, the second an Error line after which the method returns.
void App::ServeInnerGRPC() {
  const std::string address = fmt::format("{}:{}", Config.GRPCInner.Host, Config.GRPCInner.Port);
  if (Status s = GRPCInnerServer->Start(address); !s.ok()) {
    Logger->Fatal("failed to listen inner grpc {} err: {}", address, s.message());
  }
  // Logged only after Start has succeeded, so this line means that the address is in use by this
  // server.
  Logger->Info("serve inner grpc on {}", address);
  GRPCInnerServer->Wait();
  Logger->Error("ServeInnerGRPC err {}", "the server has been stopped");
}

void App::ServeOuterGRPC() {
  const std::string address = fmt::format("{}:{}", Config.GRPCOuter.Host, Config.GRPCOuter.Port);
  if (Status s = GRPCOuterServer->Start(address); !s.ok()) {
    Logger->Fatal("failed to listen outer grpc {} err: {}", address, s.message());
  }
  Logger->Info("serve outer grpc on {}", address);
  // Blocks until the server is stopped; the Error line below therefore marks the end of serving,
  // not a failed start.
  GRPCOuterServer->Wait();
  Logger->Error("ServeOuterGRPC err {}", "the server has been stopped");
}

// Profiling is optional to the process: a failure to listen or to serve is logged and the method
// simply returns.
void App::ServePprof() {
  Logger->Info("pprof at {}", Config.Pprof.Port);
  // An empty host listens on every address, IPv4 and IPv6, as the HTTP listeners do.
  const std::string address = fmt::format("{}:{}", Config.Pprof.Host, Config.Pprof.Port);
  auto server = httprouter::Server::Listen(ServeProfiling, address, Logger);
  // The router's start line belongs to the HTTP listeners: this one prints none.
  if (!server.ok() || !(*server)->Serve(false).ok()) {
    Logger->Error("error start pprof");
  }
}

}  // namespace dmzproxy::app
