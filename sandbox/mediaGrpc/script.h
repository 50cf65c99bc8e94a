#pragma once

// The text forms of the stand-in media server: its script file, the line it prints per call,
// and the typed JSON of the compiled schemas' messages. A script is one JSON object from a path
// ("/sfu.Sfu/StartEvent", or "*" for every other path) to its answer:
//   {"/sfu.Sfu/StartEvent": {"response": {"Status": "ok"}, "headers": {"x-media": "1"}},
//    "*": {"code": 5, "message": "no such event", "details": "<base64>", "delayMs": 10}}
// Answer members, all optional: "code" (a gRPC status number), "message", "details" (base64),
// "response" (the JSON form of the path's response type) or "responseBytes" (base64),
// "headers" and "trailers" (objects of texts), "delayMs".
// The call line: call {"path":"/sfu.Sfu/StartEvent","request":"<base64>",
//   "metadata":[["user-agent","grpc-node-js/1.10"]],"deadlineMs":4998}  (deadlineMs null without)

#include <map>
#include <string>
#include <string_view>

#include "pkg/utils/status.h"
#include "sandbox/mediaGrpc/mediaGrpc.h"

namespace dmzproxy::sandbox {

// The answers of a script text. Errors: "script: <reason>".
Result<std::map<std::string, ScriptedAnswer>> ParseScript(std::string_view text);

// The call line's JSON object (without the leading "call ").
std::string CallJSON(const ReceivedCall& call);

std::string Base64(std::string_view bytes);
// Error: "bad base64".
Result<std::string> FromBase64(std::string_view text);

// The bytes of the request (`request` true) or response type of the method at `path`, given in
// its JSON form. Errors: "unknown method <path>", or the JSON parser's reason.
Result<std::string> MessageFromJSON(std::string_view path, bool request, std::string_view json);
// The JSON form of `bytes` as the request (`request` true) or response type of the method at
// `path`, on one line, under the schema's field names; `zeroValues` also writes the fields that
// hold their zero value. Errors: "unknown method <path>", "request does not decode" /
// "response does not decode".
Result<std::string> MessageToJSON(std::string_view path, bool request, std::string_view bytes,
                                  bool zeroValues = false);

}  // namespace dmzproxy::sandbox
