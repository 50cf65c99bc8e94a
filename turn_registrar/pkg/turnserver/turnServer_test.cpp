/*
 * Pins the exact bytes that Marshal and AppendJsonString produce, since a changed key order, blank
 * or escape would alter the output even where the JSON still means the same. Whole records check
 * the layout, and a table of short strings checks the escaping rules.
 */
#include "turn_registrar/pkg/turnserver/turnServer.h"

#include <gtest/gtest.h>

namespace dmzproxy::turnserver {
namespace {

TEST(TurnServerTest, MarshalWritesEveryKeyInOrder) {
  TurnServer onlyAddress;
  onlyAddress.Addresses = "a<b";
  EXPECT_EQ(
      onlyAddress.Marshal(),
      R"({"addresses":"a\u003cb","organization":"","authSecret":"","isOnCloud":false,)"
      R"("isTechnical":false,"isInnerUse":false,"logicalDatacenter":"","onlyForIPMasks":null})");

  // Initialised by position, so reordering the struct's fields changes what this sets; two swapped
  // bools would still compile.
  TurnServer full{"turn:10.0.0.1:3478",
                  "org-1",
                  "s3cr3t",
                  true,
                  false,
                  true,
                  "dc-1",
                  std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}};
  EXPECT_EQ(full.Marshal(),
            R"({"addresses":"turn:10.0.0.1:3478","organization":"org-1","authSecret":"s3cr3t",)"
            R"("isOnCloud":true,"isTechnical":false,"isInnerUse":true,"logicalDatacenter":"dc-1",)"
            R"("onlyForIPMasks":["10.0.0.0/8","192.168.1.0/24"]})");
}

TEST(TurnServerTest, MarshalTellsAbsentMasksFromEmptyOnes) {
  TurnServer empty;
  empty.OnlyForIPMasks = std::vector<std::string>{};
  // The closing brace in the searched text also proves that the masks are the last member.
  EXPECT_NE(empty.Marshal().find(R"("onlyForIPMasks":[]})"), std::string::npos);
  EXPECT_NE(TurnServer{}.Marshal().find(R"("onlyForIPMasks":null})"), std::string::npos);
}

TEST(TurnServerTest, JsonStringEscaping) {
  // `in` is a std::string because one case begins with a zero byte: its explicit length of 4 keeps
  // all the bytes, where a plain literal would end at once. That case also shows 0x7f passing
  // through unescaped.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 stays as it is
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},                  // a byte that never starts UTF-8
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xe2\x28\xa1", R"("\ufffd(\ufffd")"},       // bad continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh string for each case, as the function appends and would otherwise keep earlier
    // results.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace dmzproxy::turnserver
