#include "proto/credentialFields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dmzproxy::schema {
namespace {

namespace pb = google::protobuf;

// Every compiled schema file; the build writes the list.
constexpr const char* kSchemaFiles[] = {
#include "schemaFiles.inc"
};

// Fields whose names look like credentials but whose values are none.
const std::map<std::string, std::string> kAllowed = {
    {"proto.PushTokensResponse.pushTokens", "a list of PushToken, whose token field is listed"},
    {"st_users_service.UpdateResponse.IsPasswordHashUpdated", "a flag that the hash changed"},
    {"st_users_service.TechAuthResponse.Token", "a JWTToken, whose two token fields are listed"},
};

// The words of a field name, in lower case: "file_enc_iv" and "TicketID" give {file, enc, iv} and
// {ticket, id}; an upper-case run ends before the capital that starts the next word.
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = name[i];
    if (!std::isalnum(c)) {
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
      continue;
    }
    const bool upper = std::isupper(c);
    const bool prevLower = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                     std::isdigit(static_cast<unsigned char>(name[i - 1])));
    const bool acronymEnds = i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1])) &&
                             i + 1 < name.size() &&
                             std::islower(static_cast<unsigned char>(name[i + 1]));
    if (upper && (prevLower || acronymEnds) && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

// True for a name that may hold a credential. Long words count anywhere in the name, so that
// "accesstoken" is caught; the short ones (key, iv, pin) only as whole words, so that "keyboard",
// "pinned" or "IsLive" are not.
bool LooksLikeCredential(std::string_view name) {
  std::string lower;
  for (const unsigned char c : name) {
    if (std::isalnum(c)) {
      lower.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  for (const char* part : {"token", "secret", "password", "passwd", "credential", "ticket"}) {
    if (lower.find(part) != std::string::npos) {
      return true;
    }
  }
  const std::vector<std::string> words = Words(name);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "key" || w == "keys" || w == "iv" || w == "ivs" || w == "pin" || w == "pins") {
      return true;
    }
    if (w == "access" && i + 1 < words.size() &&
        (words[i + 1] == "code" || words[i + 1] == "codes")) {
      return true;
    }
  }
  return lower.find("accesscode") != std::string::npos;
}

void CollectFields(const pb::Descriptor& message, std::vector<const pb::FieldDescriptor*>& out) {
  // A map entry's key and value are named by the map field, which is checked itself.
  if (message.options().map_entry()) {
    return;
  }
  for (int i = 0; i < message.field_count(); ++i) {
    out.push_back(message.field(i));
  }
  for (int i = 0; i < message.nested_type_count(); ++i) {
    CollectFields(*message.nested_type(i), out);
  }
}

std::vector<const pb::FieldDescriptor*> AllSchemaFields() {
  std::vector<const pb::FieldDescriptor*> fields;
  for (const char* name : kSchemaFiles) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      ADD_FAILURE() << name << " is not linked into the generated pool";
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      CollectFields(*file->message_type(i), fields);
    }
  }
  return fields;
}

TEST(CredentialFieldsTest, NameCheckCatchesCredentialsOnly) {
  const struct {
    const char* name;
    bool credential;
  } cases[] = {
      {"AccessToken", true},
      {"refresh_token", true},
      {"accesstoken", true},
      {"file_enc_iv", true},
      {"hls_enc_key", true},
      {"StreamKey", true},
      {"PIN", true},
      {"TicketID", true},
      {"AccessCode", true},
      {"access_code", true},
      {"PasswordHash", true},
      {"credential", true},
      {"ClientSecret", true},
      {"keyboard", false},
      {"pinned", false},
      {"ivr", false},
      {"IsLive", false},
      {"IsVideoEnabled", false},
      {"MaxCodeAccessAttempts", false},
      {"ping_timeout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeCredential(c.name), c.credential);
  }
}

// A schema change that adds a credential-like field fails here until the field is listed or
// allowed with a reason.
TEST(CredentialFieldsTest, EveryCredentialLikeFieldIsListedOrAllowed) {
  const std::vector<const pb::FieldDescriptor*> fields = AllSchemaFields();
  ASSERT_GT(fields.size(), 1000u);
  for (const pb::FieldDescriptor* field : fields) {
    const std::string& name = field->full_name();
    const bool listed = IsCredentialField(*field);
    const bool allowed = kAllowed.count(name) != 0;
    EXPECT_FALSE(listed && allowed) << name << " is both listed and allowed";
    if (LooksLikeCredential(field->name()) && !listed && !allowed) {
      ADD_FAILURE() << name << " looks like a credential: list it or allow it with a reason";
    }
  }
}

TEST(CredentialFieldsTest, EveryListedAndAllowedFieldExists) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const std::string& name : CredentialFields()) {
    SCOPED_TRACE(name);
    const pb::FieldDescriptor* field = pool->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(IsCredentialField(*field));
  }
  for (const auto& [name, reason] : kAllowed) {
    SCOPED_TRACE(name);
    EXPECT_NE(pool->FindFieldByName(name), nullptr);
    EXPECT_FALSE(reason.empty());
  }
  const pb::FieldDescriptor* plain = pool->FindFieldByName("proto.TurnServers.username");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(IsCredentialField(*plain));
}

}  // namespace
}  // namespace dmzproxy::schema
