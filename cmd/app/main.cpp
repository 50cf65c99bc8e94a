// The program's entry: version line, configuration, application object, long-lived tasks.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <absl/synchronization/mutex.h>

#include "configs/loadConfig.h"
#include "internal/app/app.h"
#include "internal/app/descriptors.h"
#include "internal/app/memoryRelease.h"

namespace {

// "2026/12/15 20:17:17 " in local time, the prefix of the fatal start-up lines.
std::string localDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Ends the process without running destructors: gRPC threads may already be live.
[[noreturn]] void exitWithStderrLine(const std::string& text) {
  const std::string line = localDateTime() + text + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dmzproxy;

  // Debian's abseil checks every lock for deadlock cycles; that taxes every gRPC call.
  absl::EnableMutexInvariantDebugging(false);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // gRPC's default poller makes every serving thread take turns on one shared epoll set, so each
  // call is handed from thread to thread; with "poll" each completion queue polls only its own
  // connections and a call stays on one thread. An operator's own choice stands.
  setenv("GRPC_POLL_STRATEGY", "poll", 0);
  app::CapThreadCaches();

  // The process has no pooling HTTP client whose idle limits could be set: the fleet's probes
  // open one connection per request and close it.

  const char* version = DMZ_VERSION;
  if (version[0] != '\0') {
    std::printf("VERSION(build): %s \n", version);
  } else {
    const char* env = std::getenv("Version");
    std::printf("VERSION(env): %s \n", env != nullptr ? env : "");
  }
  std::fflush(stdout);

  // Before anything opens a descriptor: the fleet's start-up requests run in parallel.
  Result<uint64_t> openFiles = app::RaiseOpenFileLimit();

  configs::CommandLine commandLine = configs::ParseCommandLine(argc, argv);
  if (commandLine.What != configs::CommandLine::Action::Run) {
    std::fputs(commandLine.Message.c_str(), stderr);
    return commandLine.What == configs::CommandLine::Action::ExitOk ? 0 : 2;
  }

  configs::Config config;
  if (!commandLine.ConfigPath.empty()) {
    Status loaded = configs::LoadConfigFile(commandLine.ConfigPath, config);
    if (!loaded.ok()) {
      // Ends with a line end so that the next JSON log line stays a line of its own.
      std::printf("%s\n", loaded.message().c_str());
      std::fflush(stdout);
    }
  }
  if (Status env = configs::ApplyEnvOverrides(config, configs::ProcessEnv); !env.ok()) {
    exitWithStderrLine("unable to decode env into config struct, " + env.message());
  }
  configs::ApplyTurnDefaults(config);

  // Lives for the process: the tasks hold it, and main never returns.
  auto* application = new app::App();
  application->Config = std::move(config);
  if (Status s = application->Bootstrap(); !s.ok()) {
    if (application->Logger != nullptr) {
      (void)application->Logger->Sync();
    }
    exitWithStderrLine(s.message());
  }
  if (!openFiles.ok()) {
    application->Logger->Warn("cannot raise the open-file limit: {}", openFiles.status().message());
  }
  // Before any listener opens.
  app::GuardDescriptors(app::OpenFileLimit(), application->Logger->Named("descriptors"));
  application->StartTasks();
  for (;;) {
    pause();
  }
}
