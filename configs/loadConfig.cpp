/*
 * Turns YAML text into a Config, lays environment values over it, fills gaps in the TURN entries
 * and parses the command line that names the file. The file is read whole, parsed into a node tree
 * and walked by one Decoder, which the decode functions share, so that type errors gather in one
 * place and a fatal error stops the walk. The TURN defaults copy the top-level datacenter, which
 * the environment may replace, so they belong after the overrides. A field whose value is absent,
 * null or of the wrong type keeps what it had.
 */
#include "configs/loadConfig.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace dmzproxy::configs {
namespace {

// Walks a YAML node tree in document order and fills records field by field. Type errors are
// collected and decoding goes on; a fatal error (a bad connection type) stops the walk.
class Decoder final {
 public:
  bool Stopped() const { return fatal.has_value(); }

  // A fatal error hides the type errors gathered before it. Otherwise those come out together, one
  // indented line each, in the order they were met.
  Status Result() const {
    if (fatal) return *fatal;
    if (typeErrors.empty()) return OkStatus();
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : typeErrors) text += "\n  " + e;
    return Status::Error(text);
  }

  // Calls onKey(key, value) for each pair of a mapping, in document order. A null node is an
  // absent record. Any other node that is not a mapping, or a mapping with a key given twice, is
  // reported and skipped as a whole: then the result is false, and a list drops the item.
  template <typename OnKey>
  bool Mapping(const YAML::Node& node, std::string_view into, OnKey&& onKey) {
    if (Stopped()) return false;
    // An empty document or a section without content has a null node; it counts as decoded and
    // leaves its record unchanged.
    if (node.IsNull()) return true;
    if (!node.IsMap()) {
      typeError(node, into);
      return false;
    }
    std::unordered_map<std::string, int> firstLine;
    bool duplicate = false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const int line = it->first.Mark().line + 1;
      auto [seen, inserted] = firstLine.emplace(it->first.Scalar(), line);
      if (!inserted) {
        typeErrors.push_back(fmt::format("line {}: mapping key \"{}\" already defined at line {}",
                                         line, it->first.Scalar(), seen->second));
        duplicate = true;
      }
    }
    if (duplicate) return false;
    for (auto it = node.begin(); it != node.end() && !Stopped(); ++it) {
      if (!it->first.IsScalar()) continue;
      onKey(it->first.Scalar(), it->second);
    }
    // Type errors inside the values do not count here: a record with one bad field is kept, with
    // that field unchanged.
    return !Stopped();
  }

  // Calls onItem(item) for each non-null item of a sequence. Null: an absent list.
  template <typename OnItem>
  void Sequence(const YAML::Node& node, std::string_view into, OnItem&& onItem) {
    if (Stopped() || node.IsNull()) return;
    if (!node.IsSequence()) {
      typeError(node, into);
      return;
    }
    for (const auto& item : node) {
      if (Stopped()) return;
      if (item.IsNull()) continue;  // an item without content gives no record
      onItem(item);
    }
  }

  // False when the value is reported as a type error; null leaves `out` unchanged.
  bool Text(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) return true;
    if (!node.IsScalar()) {
      typeError(node, "string");
      return false;
    }
    out = node.Scalar();
    return true;
  }

  // The true and false forms count only when unquoted, the yes, no, on and off forms quoted or
  // not. So "yes" in quotes sets true, while "true" in quotes is reported as !!str. Other
  // spellings, such as tRUE, are reported too and leave `out` alone.
  void Bool(const YAML::Node& node, bool& out) {
    if (node.IsNull()) return;
    if (node.IsScalar()) {
      static const std::unordered_map<std::string, bool> kPlain = {
          {"true", true},   {"True", true},   {"TRUE", true},
          {"false", false}, {"False", false}, {"FALSE", false}};
      static const std::unordered_map<std::string, bool> kWords = {
          {"y", true},   {"Y", true},    {"yes", true},  {"Yes", true},
          {"YES", true}, {"on", true},   {"On", true},   {"ON", true},
          {"n", false},  {"N", false},   {"no", false},  {"No", false},
          {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}};
      if (isPlain(node)) {
        if (auto it = kPlain.find(node.Scalar()); it != kPlain.end()) {
          out = it->second;
          return;
        }
      }
      if (auto it = kWords.find(node.Scalar()); it != kWords.end()) {
        out = it->second;
        return;
      }
    }
    typeError(node, "bool");
  }

  // Takes unquoted scalars that parse and fit `Int`; apart from null, anything else is reported
  // and leaves `out` alone. The range test runs in 128 bits, so nothing wraps before it is
  // checked: 200 for an int8 and -1 for a uint32 are both reported.
  template <typename Int>
  void Integer(const YAML::Node& node, Int& out, std::string_view typeName) {
    if (node.IsNull()) return;
    if (node.IsScalar() && isPlain(node)) {
      if (auto v = parseInteger(node.Scalar())) {
        if (*v >= static_cast<__int128>(std::numeric_limits<Int>::min()) &&
            *v <= static_cast<__int128>(std::numeric_limits<Int>::max())) {
          out = static_cast<Int>(*v);
          return;
        }
      }
    }
    typeError(node, typeName);
  }

  // A text that the parser rejects is fatal and keeps the parser's own status. A node that is not
  // a scalar is an ordinary type error, and the walk goes on.
  void ConnectionType(const YAML::Node& node, utils::ConnectionType& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      typeError(node, "string");
      return;
    }
    auto parsed = utils::ParseConnectionType(node.Scalar());
    if (!parsed.ok()) {
      fatal = parsed.status();
      return;
    }
    out = *parsed;
  }

 private:
  // yaml-cpp gives an unquoted scalar without an explicit tag the tag "?", which tells 5 from "5"
  // in quotes.
  static bool isPlain(const YAML::Node& node) { return node.Tag() == "?"; }

  // Decimal, 0x hexadecimal, 0o octal or 0b binary, with an optional sign and "_" separators.
  static std::optional<__int128> parseInteger(std::string text) {
    std::erase(text, '_');
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    // A prefix counts only with a character after it. For 0x1F the base becomes 16 and i moves to
    // 2, giving 31; a bare 0x stays in base 10, stops at the x and is refused. A leading zero
    // alone picks no base, so 010 is 10.
    if (text.size() - i > 2 && text[i] == '0') {
      const char p = text[i + 1];
      if (p == 'x' || p == 'X') base = 16;
      if (p == 'o' || p == 'O') base = 8;
      if (p == 'b' || p == 'B') base = 2;
      if (base != 10) i += 2;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t magnitude = 0;
    // The unsigned parse takes no sign, so --5 fails on its second one. It must use up the whole
    // text, and a magnitude above 2^64 - 1 gives no value.
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    const __int128 value = magnitude;
    return negative ? -value : value;
  }

  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? in one pass: std::regex recurses once per
  // character and overflows the stack on a long scalar.
  static bool isFloat(std::string_view s) {
    size_t i = 0;
    auto sign = [&] {
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    };
    auto digits = [&] {
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > start;
    };
    sign();
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    } else {
      if (!digits()) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        digits();
      }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      sign();
      if (!digits()) return false;
    }
    return i == s.size();
  }

  // Names a node's type for the error messages only; decoding does not depend on it.
  static std::string tagOf(const YAML::Node& node) {
    if (node.IsMap()) return "!!map";
    if (node.IsSequence()) return "!!seq";
    if (!isPlain(node)) return "!!str";
    const std::string& s = node.Scalar();
    if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") {
      return "!!bool";
    }
    // Integers are tried first, since isFloat accepts plain digits too. An integer whose magnitude
    // needs more than 64 bits fails this test and is named !!float.
    if (parseInteger(s)) return "!!int";
    if (isFloat(s) || s == ".inf" || s == "-.inf" || s == ".nan") return "!!float";
    return "!!str";
  }

  void typeError(const YAML::Node& node, std::string_view into) {
    const int line = node.Mark().line + 1;
    if (node.IsScalar()) {
      typeErrors.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", line,
                                       tagOf(node), node.Scalar(), into));
    } else {
      typeErrors.push_back(
          fmt::format("line {}: cannot unmarshal {} into {}", line, tagOf(node), into));
    }
  }

  std::vector<std::string> typeErrors;
  std::optional<Status> fatal;
};

// Decodes the keys of `Service` that a list entry carries; false when `key` is none of them.
bool decodeServiceKey(Decoder& d, const std::string& key, const YAML::Node& value, Service& out) {
  if (key == "host") {
    d.Text(value, out.Host);
  } else if (key == "commandGRPCPort") {
    d.Integer(value, out.CommandGRPCPort, "int64");
  } else if (key == "healthCheck") {
    // The result is not used: a healthCheck with a duplicate key is reported, yet its service
    // stays in the list.
    d.Mapping(value, "configs.ServiceHealthCheck", [&](const std::string& k, const YAML::Node& v) {
      if (k == "connectionType") {
        d.ConnectionType(v, out.HealthCheck.ConnectionType);
      } else if (k == "port") {
        d.Integer(v, out.HealthCheck.Port, "int64");
      }
    });
  } else {
    // Callers with further keys go by this result. A known key gives true even when its value was
    // reported as wrong.
    return false;
  }
  return true;
}

// Unlike Sequence, this loop keeps null items, because Text leaves the fresh `text` empty and
// returns true: [a, ~, b] gives "a", "" and "b". An item that is a mapping or a list is reported
// and dropped.
void decodeStringList(Decoder& d, const YAML::Node& node,
                      std::optional<std::vector<std::string>>& out) {
  if (node.IsNull()) return;
  if (!node.IsSequence()) {
    d.Sequence(node, "[]string", [](const YAML::Node&) {});
    return;
  }
  // Set before the items are read, so that [] gives an empty vector and not nullopt.
  out.emplace();
  for (const auto& item : node) {
    if (d.Stopped()) return;
    std::string text;
    if (d.Text(item, text)) out->push_back(std::move(text));
  }
}

// False when the entry is reported and skipped.
bool decodeTurnServer(Decoder& d, const YAML::Node& node, turnserver::TurnServer& out) {
  return d.Mapping(node, "turnserver.TurnServer", [&](const std::string& k, const YAML::Node& v) {
    if (k == "addresses") {
      d.Text(v, out.Addresses);
    } else if (k == "organization") {
      d.Text(v, out.Organization);
    } else if (k == "authSecret") {
      d.Text(v, out.AuthSecret);
    } else if (k == "isOnCloud") {
      d.Bool(v, out.IsOnCloud);
    } else if (k == "isTechnical") {
      d.Bool(v, out.IsTechnical);
    } else if (k == "isInnerUse") {
      d.Bool(v, out.IsInnerUse);
    } else if (k == "logicalDatacenter") {
      d.Text(v, out.LogicalDatacenter);
    } else if (k == "onlyForIPMasks") {
      decodeStringList(d, v, out.OnlyForIPMasks);
    }
  });
}

void decodeSIPMeta(Decoder& d, const YAML::Node& node, SIPServiceMeta& out) {
  d.Mapping(node, "configs.SIPServiceMeta", [&](const std::string& k, const YAML::Node& v) {
    if (k == "is_outgoing_calls_enabled") {
      d.Bool(v, out.IsOutgoingCallsEnabled);
    } else if (k == "organizations") {
      decodeStringList(d, v, out.Organizations);
    }
  });
}

// Each entry is built in a local record and joins the list only when Mapping accepts it, so a
// duplicate key costs that entry alone and its neighbours stay.
void decodeServices(Decoder& d, const YAML::Node& node, std::vector<Service>& out) {
  d.Sequence(node, "[]configs.Service", [&](const YAML::Node& item) {
    Service s;
    if (d.Mapping(item, "configs.Service", [&](const std::string& k, const YAML::Node& v) {
          decodeServiceKey(d, k, v, s);
        })) {
      out.push_back(std::move(s));
    }
  });
}

void decodeTurns(Decoder& d, const YAML::Node& node, std::vector<TurnService>& out) {
  d.Sequence(node, "[]configs.TurnService", [&](const YAML::Node& item) {
    TurnService s;
    const bool decoded =
        d.Mapping(item, "configs.TurnService", [&](const std::string& k, const YAML::Node& v) {
          if (decodeServiceKey(d, k, v, s) || k != "meta") return;
          if (v.IsNull()) return;
          if (!v.IsSequence()) {
            // The node is known not to be a list; Sequence is called just for its error report.
            d.Sequence(v, "configs.TurnServers", [](const YAML::Node&) {});
            return;
          }
          // From here on Meta exists, even if the list is empty or its entries are dropped. After
          // null or a node that is not a list it stays nullopt.
          s.Meta.emplace();
          d.Sequence(v, "configs.TurnServers", [&](const YAML::Node& entry) {
            turnserver::TurnServer t;
            if (decodeTurnServer(d, entry, t)) s.Meta->push_back(std::move(t));
          });
        });
    if (decoded) out.push_back(std::move(s));
  });
}

// Serves SIP servers, SIP translators and transcoders, whose types are aliases of one struct.
// Errors therefore name SIPServerService for all three.
void decodeSIPServices(Decoder& d, const YAML::Node& node, std::vector<SIPServerService>& out) {
  d.Sequence(node, "[]configs.SIPServerService", [&](const YAML::Node& item) {
    SIPServerService s;
    if (d.Mapping(item, "configs.SIPServerService", [&](const std::string& k, const YAML::Node& v) {
          if (!decodeServiceKey(d, k, v, s) && k == "meta") decodeSIPMeta(d, v, s.Meta);
        })) {
      out.push_back(std::move(s));
    }
  });
}

void decodeHTTP(Decoder& d, const YAML::Node& node, HTTPConfig& out) {
  d.Mapping(node, "configs.HTTPConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "isEnabled") {
      d.Bool(v, out.IsEnabled);
    } else if (k == "protocol") {
      d.Text(v, out.Protocol);
    } else if (k == "host") {
      d.Text(v, out.Host);
    } else if (k == "port") {
      d.Integer(v, out.Port, "int64");
    } else if (k == "tlsEnabled") {
      d.Bool(v, out.TLSEnabled);
    } else if (k == "caCertFile") {
      d.Text(v, out.CaCertFile);
    } else if (k == "serverCertFile") {
      d.Text(v, out.ServerCertFile);
    } else if (k == "serverKeyFile") {
      d.Text(v, out.ServerKeyFile);
    }
  });
}

// The TLS keys shared by both gRPC listener sections; false when `key` is none of them.
template <typename Section>
bool decodeGRPCKey(Decoder& d, const std::string& k, const YAML::Node& v, Section& out) {
  // A template because the two sections are separate types that share these field names.
  // publicHost exists only in the outer one, so its caller handles that key after a false result.
  if (k == "host") {
    d.Text(v, out.Host);
  } else if (k == "port") {
    d.Integer(v, out.Port, "int64");
  } else if (k == "tlsEnabled") {
    d.Bool(v, out.TLSEnabled);
  } else if (k == "caCertFile") {
    d.Text(v, out.CaCertFile);
  } else if (k == "serverCertFile") {
    d.Text(v, out.ServerCertFile);
  } else if (k == "serverKeyFile") {
    d.Text(v, out.ServerKeyFile);
  } else {
    return false;
  }
  return true;
}

// Passes each top-level key to its decoder and ignores unknown ones. Scalars overwrite what `c`
// holds, while service entries are appended, so a second decode into the same Config adds to those
// lists. A key given twice at this level rejects the whole mapping, and `c` stays unchanged.
void decodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  d.Mapping(root, "configs.Config", [&](const std::string& k, const YAML::Node& v) {
    if (k == "mode") {
      d.Text(v, c.Mode);
    } else if (k == "logicalDatacenter") {
      d.Text(v, c.LogicalDatacenter);
    } else if (k == "logging") {
      d.Mapping(v, "configs.LoggingConfig", [&](const std::string& lk, const YAML::Node& lv) {
        if (lk == "level") {
          d.Integer(lv, c.Logging.Level, "int8");
        } else if (lk == "writeToFile") {
          d.Bool(lv, c.Logging.WriteToFile);
        } else if (lk == "logsFilePath") {
          d.Text(lv, c.Logging.LogsFilePath);
        }
      });
    } else if (k == "organizationID") {
      d.Text(v, c.OrganizationID);
    } else if (k == "innerHealthChecker") {
      auto& h = c.InnerHealthChecker;
      d.Mapping(v, "configs.InnerHealthChecker", [&](const std::string& hk, const YAML::Node& hv) {
        if (hk == "checkPeriod") {
          d.Integer(hv, h.CheckPeriod, "int64");
        } else if (hk == "faultLimit") {
          d.Integer(hv, h.FaultLimit, "uint32");
        } else if (hk == "reRegister") {
          d.Mapping(hv, "configs.ReRegister", [&](const std::string& rk, const YAML::Node& rv) {
            if (rk == "isEnabled") {
              d.Bool(rv, h.ReRegister.IsEnabled);
            } else if (rk == "frequency") {
              d.Integer(rv, h.ReRegister.Frequency, "int64");
            }
          });
        }
      });
    } else if (k == "pprof") {
      d.Mapping(v, "configs.Pprof", [&](const std::string& pk, const YAML::Node& pv) {
        if (pk == "isEnabled") {
          d.Bool(pv, c.Pprof.IsEnabled);
        } else if (pk == "host") {
          d.Text(pv, c.Pprof.Host);
        } else if (pk == "port") {
          d.Integer(pv, c.Pprof.Port, "int64");
        }
      });
    } else if (k == "httpOuter") {
      decodeHTTP(d, v, c.HTTPOuter);
    } else if (k == "httpInner") {
      decodeHTTP(d, v, c.HTTPInner);
    } else if (k == "grpcOuter") {
      d.Mapping(v, "configs.GRPCOuter", [&](const std::string& gk, const YAML::Node& gv) {
        if (!decodeGRPCKey(d, gk, gv, c.GRPCOuter) && gk == "publicHost") {
          d.Text(gv, c.GRPCOuter.PublicHost);
        }
      });
    } else if (k == "grpcInner") {
      d.Mapping(v, "configs.GRPCInner", [&](const std::string& gk, const YAML::Node& gv) {
        decodeGRPCKey(d, gk, gv, c.GRPCInner);
      });
    } else if (k == "cloudGateway") {
      auto& g = c.CloudGateway;
      d.Mapping(v, "configs.CloudGateway", [&](const std::string& gk, const YAML::Node& gv) {
        if (gk == "host") {
          d.Text(gv, g.Host);
        } else if (gk == "port") {
          d.Integer(gv, g.Port, "int64");
        } else if (gk == "skipTlsVerify") {
          d.Bool(gv, g.SkipTLSVerify);
        } else if (gk == "tlsEnabled") {
          d.Bool(gv, g.TLSEnabled);
        } else if (gk == "caCertClientsGWFile") {
          d.Text(gv, g.CaCertClientsGWFile);
        } else if (gk == "clientCertFile") {
          d.Text(gv, g.ClientCertFile);
        } else if (gk == "clientKeyFile") {
          d.Text(gv, g.ClientKeyFile);
        }
      });
    } else if (k == "allProxyGrpcOuterAddresses") {
      if (v.IsNull()) return;
      if (!v.IsSequence()) {
        d.Sequence(v, "[]configs.ProxyGRPCOuterAddress", [](const YAML::Node&) {});
        return;
      }
      // As with a turn's meta, an empty list must stay distinct from an absent one.
      c.AllProxyGrpcOuterAddresses.emplace();
      d.Sequence(v, "[]configs.ProxyGRPCOuterAddress", [&](const YAML::Node& item) {
        ProxyGRPCOuterAddress a;
        if (d.Mapping(item, "configs.ProxyGRPCOuterAddress",
                      [&](const std::string& ak, const YAML::Node& av) {
                        if (ak == "host") {
                          d.Text(av, a.Host);
                        } else if (ak == "port") {
                          d.Integer(av, a.Port, "int64");
                        }
                      })) {
          c.AllProxyGrpcOuterAddresses->push_back(std::move(a));
        }
      });
    } else if (k == "sfus") {
      decodeServices(d, v, c.Sfus);
    } else if (k == "audioHubs") {
      decodeServices(d, v, c.AudioHubs);
    } else if (k == "recorders") {
      decodeServices(d, v, c.Recorders);
    } else if (k == "recordConverters") {
      decodeServices(d, v, c.RecordConverters);
    } else if (k == "recordDeliverys") {
      decodeServices(d, v, c.RecordDeliverys);
    } else if (k == "kmsServices") {
      decodeServices(d, v, c.KmsServices);
    } else if (k == "turns") {
      decodeTurns(d, v, c.Turns);
    } else if (k == "sipservers") {
      decodeSIPServices(d, v, c.SIPServers);
    } else if (k == "siptranslators") {
      decodeSIPServices(d, v, c.SIPTranslators);
    } else if (k == "transcoderservers") {
      decodeSIPServices(d, v, c.TranscoderServers);
    }
  });
}

std::string usageText(std::string_view program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tconf yaml for use\n", program);
}

}  // namespace

// A syntax error comes as an exception before anything is decoded, so `out` is untouched. Type
// errors come from Result() after the walk, with the well-formed fields already in `out`; main
// prints such an error and goes on with the part-filled Config.
Status DecodeConfigYAML(std::string_view content, Config& out) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  Decoder d;
  // Reading nodes can throw as well, so the walk has a handler of its own; fields set before the
  // throw stay set.
  try {
    decodeConfig(d, root, out);
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  return d.Result();
}

Status LoadConfigFile(const std::string& path, Config& out) {
  // stdio, not a stream: a stream reports a read error (a directory's EISDIR) as the file's end.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (file == nullptr) {
    return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    // A short count means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes fills the first read; the second returns 0 and ends the loop.
    const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n < sizeof buffer && std::ferror(file.get())) {
      return Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    content.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  Status s = DecodeConfigYAML(content, out);
  if (!s.ok()) return s.WrapAs("unable to decode into config struct, " + s.message());
  return OkStatus();
}

// Unset gives nullopt, set but empty gives an empty string; ApplyEnvOverrides treats the two
// alike. The text is copied because a later change of the environment may invalidate getenv's
// pointer.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Variables that are unset or empty change nothing. One bad port does not stop the rest: good ones
// are stored, the bad one's field keeps its value, and the status lists every port that failed.
Status ApplyEnvOverrides(Config& config, const EnvLookup& env) {
  if (auto v = env("LOGICAL_DATACENTER"); v && !v->empty()) config.LogicalDatacenter = *v;

  const struct {
    const char* name;
    int64_t* field;
  } ports[] = {
      {"PPROF_PORT", &config.Pprof.Port},          {"HTTP_OUTER_PORT", &config.HTTPOuter.Port},
      {"HTTP_INNER_PORT", &config.HTTPInner.Port}, {"GRPC_OUTER_PORT", &config.GRPCOuter.Port},
      {"GRPC_INNER_PORT", &config.GRPCInner.Port},
  };
  std::string errors;
  for (const auto& p : ports) {
    auto v = env(p.name);
    if (!v || v->empty()) continue;
    int32_t parsed = 0;
    const char* begin = v->data();
    const char* end = v->data() + v->size();
    // from_chars takes no plus sign, so one is skipped: +8080 is 8080. It stays in +-5, which
    // would otherwise pass as -5.
    if (*begin == '+' && v->size() > 1 && begin[1] != '-') ++begin;
    auto [stop, ec] = std::from_chars(begin, end, parsed);
    std::string reason;
    // The parse is 32 bits wide, and overflow counts as such only when the digits run to the end:
    // 3000000000 is out of range, 3000000000x is invalid syntax.
    if (ec == std::errc::result_out_of_range && stop == end) {
      reason = fmt::format("parsing \"{}\": value out of range", *v);
    } else if (ec != std::errc() || stop != end) {
      reason = fmt::format("parsing \"{}\": invalid syntax", *v);
    } else {
      *p.field = parsed;
      continue;
    }
    errors += fmt::format(" parse error on field \"Port\" of type \"int\": {};", reason);
  }
  if (errors.empty()) return OkStatus();
  // Each entry ends with a semicolon; this drops the last one.
  errors.pop_back();
  return Status::Error("env:" + errors);
}

// An entry's own values win, and empty ones take the top-level organization and datacenter. Turns
// without Meta are passed over and get none.
void ApplyTurnDefaults(Config& config) {
  for (auto& turn : config.Turns) {
    if (!turn.Meta) continue;
    for (auto& server : *turn.Meta) {
      if (server.Organization.empty()) server.Organization = config.OrganizationID;
      if (server.LogicalDatacenter.empty()) server.LogicalDatacenter = config.LogicalDatacenter;
    }
  }
}

// Reads options up to the first non-option, a lone - or --. The value may follow an = or be the
// next argument, and the last -config wins. A help option or an error ends the parsing at once
// with a message, which main prints before it exits.
CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  const std::string program = argc > 0 ? argv[0] : "dmz-proxy";
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    // Removes one or two dashes. A third dash, or an empty name as in -=x, is bad syntax.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.What = CommandLine::Action::ExitUsage;
      result.Message = fmt::format("bad flag syntax: {}\n{}", arg, usageText(program));
      return result;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // The value is cut out before the name is shortened, as both come from the same text. With
      // -config= the value is empty but present, so the next argument is not taken.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      result.What = CommandLine::Action::ExitOk;
      result.Message = usageText(program);
      return result;
    }
    if (name != "config") {
      result.What = CommandLine::Action::ExitUsage;
      result.Message =
          fmt::format("flag provided but not defined: -{}\n{}", name, usageText(program));
      return result;
    }
    if (!value) {
      if (i + 1 >= argc) {
        result.What = CommandLine::Action::ExitUsage;
        result.Message = fmt::format("flag needs an argument: -{}\n{}", name, usageText(program));
        return result;
      }
      // The next argument is taken whatever it looks like, so -config -h sets the path to -h.
      // Moving i on keeps it from being read as an option.
      value = argv[++i];
    }
    result.ConfigPath = std::string(*value);
  }
  return result;
}

}  // namespace dmzproxy::configs
