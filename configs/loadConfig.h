#pragma once

// Loading of Config from its three sources, in order: the YAML file, the environment, and the
// TURN defaults. Pure functions over their inputs; the entry decides what to print and when to
// end the process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "configs/config.h"
#include "pkg/utils/status.h"

namespace dmzproxy::configs {

// Decodes `content` as YAML into `out`, which should be a fresh Config. Keys match exactly,
// letter case included; unknown keys are ignored; an empty document changes nothing.
// On error `out` keeps what could be decoded:
//   - a value of the wrong type, or a mapping with a key given twice, is reported and skipped,
//     and the rest of the document is still decoded (all such errors in one message); a list
//     item so skipped is dropped whole, never kept as an empty record;
//   - a syntax error leaves `out` unchanged;
//   - a connection type other than "http" and "tcp" stops decoding at that value, keeping what
//     came before it in the document; the list entry that holds it is dropped whole.
Status DecodeConfigYAML(std::string_view content, Config& out);

// Reads `path` and decodes it into `out`. The error text is what the entry prints: the file
// error's text ("open <path>: <reason>", or "read <path>: <reason>" for one that opens but cannot
// be read, such as a directory; then `out` is unchanged), or "unable to decode into config
// struct, " and the decoding error.
Status LoadConfigFile(const std::string& path, Config& out);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// Applies LOGICAL_DATACENTER, PPROF_PORT, HTTP_OUTER_PORT, HTTP_INNER_PORT, GRPC_OUTER_PORT and
// GRPC_INNER_PORT (unset or empty: no change; ports as decimal signed 32-bit numbers). All six
// are tried. Error: "env:" and, per failing field in order, " parse error on field \"Port\" of
// type \"int\": <reason>;" without the last semicolon.
Status ApplyEnvOverrides(Config& config, const EnvLookup& env);

// Fills every TURN entry's empty Organization with OrganizationID and its empty
// LogicalDatacenter with LogicalDatacenter.
void ApplyTurnDefaults(Config& config);

// The command line: one option, -config FILE (also -config=FILE, --config FILE, --config=FILE).
struct CommandLine {
  enum class Action { Run, ExitOk, ExitUsage };
  Action What = Action::Run;
  std::string ConfigPath;
  std::string Message;  // for ExitOk and ExitUsage: what to print on standard error
};

// Parses the options; the first argument that is not an option, or "--", ends them and the rest
// is ignored. -h, -help: the usage text, ExitOk. Anything else unknown: a line naming it and the
// usage text, ExitUsage.
CommandLine ParseCommandLine(int argc, const char* const argv[]);

}  // namespace dmzproxy::configs
