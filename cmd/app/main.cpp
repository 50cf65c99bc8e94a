// The program's entry: version line, configuration, application object, long-lived tasks.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "configs/loadConfig.h"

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

[[noreturn]] void exitWithStderrLine(const std::string& text) {
  const std::string line = localDateTime() + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dmzproxy;

  const char* version = DMZ_VERSION;
  if (version[0] != '\0') {
    std::printf("VERSION(build): %s \n", version);
  } else {
    const char* env = std::getenv("Version");
    std::printf("VERSION(env): %s \n", env != nullptr ? env : "");
  }
  std::fflush(stdout);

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

  pause();
  return 0;
}
