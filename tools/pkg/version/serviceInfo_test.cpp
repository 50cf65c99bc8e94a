/*
 * Runs DecodeServiceInfo over two tables of JSON bodies, one that must decode and one that must
 * fail. Each good body is paired with the full record it should yield, and each bad one with a
 * fragment of the error message. The fragments tell apart the stages that can refuse a body: the
 * byte order mark check, the JSON parser, and the type errors reported only after the whole text
 * has parsed. Cases share no state, so their order does not matter.
 */
#include "tools/pkg/version/serviceInfo.h"

#include <string>

#include <gtest/gtest.h>

namespace dmzproxy::version {
namespace {

TEST(ServiceInfoTest, DecodesGoodAnswers) {
  // A member left out of `want` keeps its default, so `{}` means an empty record with version
  // 0.0.0.
  struct Case {
    std::string body;
    ServiceInfo want;
  };
  // The repeated-key rows hold because the decoder writes into one record and never clears it: a
  // null after "1" leaves "1", and {"Major":1} followed by {"Patch":3} gives 1, 0, 3. The two
  // extreme integers are the ends of the int64_t range and must arrive exactly.
  const Case cases[] = {
      {R"({"stand":"prod","version":{"Major":5,"Minor":1,"Patch":0},"rawVersion":"5.1.0"})",
       {"prod", {5, 1, 0}, "5.1.0"}},
      {R"({"rawVersion":"2.0"})", {"", {}, "2.0"}},
      // Keys match without regard to letter case; the long s folds to s.
      {R"({"RAWVERSION":"2.0","STAND":"x","VeRsIoN":{"major":1,"MINOR":2,"pAtCh":3}})",
       {"x", {1, 2, 3}, "2.0"}},
      {"{\"rawVer\xC5\xBFion\":\"3\",\"\xC5\xBFtand\":\"s\"}", {"s", {}, "3"}},
      // Null members, and the body null alone, leave the fields empty.
      {"null", {}},
      {" \t\r\nnull\n", {}},
      {R"({"stand":null,"version":null,"rawVersion":null})", {}},
      {R"({"version":{"Major":null,"Minor":7}})", {"", {0, 7, 0}, ""}},
      {R"({"rawVersion":"1","rawVersion":null})", {"", {}, "1"}},
      // Members in order of appearance: the last one of a field wins; "version" objects merge.
      {R"({"rawVersion":"a","RAWVERSION":"b","rawVersion":"c"})", {"", {}, "c"}},
      {R"({"version":{"Major":1},"Version":{"Patch":3}})", {"", {1, 0, 3}, ""}},
      // Unknown keys are ignored, whatever their values.
      {R"({"build":{"a":[1,2,{"b":null}]},"x":1.5e300,"rawVersion":"9","y":[{"version":1}]})",
       {"", {}, "9"}},
      {R"({"version":{"Major":-9223372036854775808,"Build":"x","Patch":9223372036854775807}})",
       {"", {INT64_MIN, 0, INT64_MAX}, ""}},
      {R"({"version":{"Major":-0}})", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ServiceInfo> got = DecodeServiceInfo(c.body);
    // Must be fatal, since the comparisons below read the value through `got`, which holds none
    // after a failure.
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Comparing field by field makes a failure name the member that differs.
    EXPECT_EQ(got->Stand, c.want.Stand);
    EXPECT_EQ(got->Version.Major, c.want.Version.Major);
    EXPECT_EQ(got->Version.Minor, c.want.Version.Minor);
    EXPECT_EQ(got->Version.Patch, c.want.Version.Patch);
    EXPECT_EQ(got->RawVersion, c.want.RawVersion);
  }
}

TEST(ServiceInfoTest, RefusesEverythingElse) {
  struct Case {
    std::string body;
    std::string wantInMessage;
  };
  // Number rows depend on how the parser classifies the token. 1e2 equals 100 but its exponent
  // makes it a float, so it is refused. 9223372036854775808, one above the int64_t maximum,
  // arrives as unsigned and gets the range message, while -9223372036854775809 fits no integer
  // type, arrives as a float and gets the ordinary type message.
  const Case cases[] = {
      {"", "end of input"},
      {"   ", "syntax error"},
      {"<html><body>502 Bad Gateway</body></html>", "syntax error"},
      {R"({"rawVersion":"1"} x)", "end of input"},
      {R"({"rawVersion":"1"}{})", "end of input"},
      {R"({"rawVersion":"1")", "syntax error"},
      {"\xEF\xBB\xBF{}", "byte order mark"},
      {"{\"rawVersion\":\"\xFF\"}", "UTF-8"},
      {"[]", "cannot decode array into the service information"},
      {R"("5.1.0")", "cannot decode string into the service information"},
      {"1", "cannot decode number 1 into the service information"},
      {"true", "cannot decode bool into the service information"},
      {R"({"version":"5.1.0"})", R"(cannot decode string into "version" (an object))"},
      {R"({"version":[5,1,0]})", R"(cannot decode array into "version")"},
      {R"({"rawVersion":5})", R"(cannot decode number 5 into "rawVersion" (a string))"},
      {R"({"stand":{"a":1}})", R"(cannot decode object into "stand")"},
      {R"({"rawVersion":true})", R"(cannot decode bool into "rawVersion")"},
      {R"({"version":{"Major":1.5}})", R"(cannot decode number 1.5 into "version.Major")"},
      {R"({"version":{"Minor":1e2}})", R"(cannot decode number 1e2 into "version.Minor")"},
      {R"({"version":{"Patch":"1"}})", R"(cannot decode string into "version.Patch")"},
      {R"({"version":{"Major":9223372036854775808}})",
       R"(number 9223372036854775808 is out of range for "version.Major")"},
      {R"({"version":{"Major":-9223372036854775809}})", R"(into "version.Major")"},
      {R"({"rawVersion":18446744073709551615})", R"(into "rawVersion" (a string))"},
      // A type error is reported even when the rest of the object decodes.
      {R"({"rawVersion":"1","version":{"Major":{}},"stand":"s"})",
       R"(cannot decode object into "version.Major")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ServiceInfo> got = DecodeServiceInfo(c.body);
    ASSERT_FALSE(got.ok());
    // Only a fragment is matched, because the parser's messages also carry positions and the text
    // last read.
    EXPECT_NE(got.status().message().find(c.wantInMessage), std::string::npos)
        << got.status().message();
  }
}

}  // namespace
}  // namespace dmzproxy::version
