/*
 * Checks which key names count as credentials and that such keys are removed from nested JSON. A
 * name is first normalised, with case folded and dashes turned into underscores, and then compared
 * with exact names and, in is_secret_key, with suffixes too. strip_secret_keys applies this to the
 * keys of objects at any depth and leaves values alone.
 */
#include "brightloom/base/secret_keys.h"

#include <gtest/gtest.h>

namespace brightloom {
namespace {

TEST(SecretKeysTest, RecognisesCredentialNamesAfterFoldingCaseAndDashes) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"api_key", true},
      {"AUTHORIZATION", true},
      {"Bridge-Token", true},
      {"exchange_secret", true},
      {"user_token", true},
      {"binance_api_key", true},
      {"db_password", true},
      {"ApiKey", true},
      {"Private-Key", true},
      {"pa\xc3\x9fwd", true},  // "paßwd" folds to "passwd"
      {"\xc5\xbf"
       "ecret",
       true},  // long s
      {"to\xe2\x84\xaa"
       "en",
       true},  // Kelvin sign
      {"max_tokens", false},
      {"token_count", false},
      {"secretary", false},
      {"tokens", false},
      {"api_keys", false},
      {"", false},
      {"passwords", false},
      {"_", false},
  };
  // The ending has to match whole: "user_token" counts, "tokens" and "token_count" do not.
  for (const Case& c : cases) EXPECT_EQ(is_secret_key(c.name), c.secret) << c.name;
}

TEST(SecretKeysTest, ExactNamesLeaveOutTheSuffixRules) {
  EXPECT_TRUE(is_secret_key_name("Refresh-Token"));
  EXPECT_TRUE(is_secret_key_name("token"));
  EXPECT_FALSE(is_secret_key_name("user_token"));
  EXPECT_FALSE(is_secret_key_name("exchange_secret"));
  EXPECT_EQ(normalise_secret_key("Bridge-TOKEN"), "bridge_token");
}

TEST(SecretKeysTest, StripRemovesSecretsAtAnyDepthAndKeepsTheRest) {
  Json deep = {{"password", "p"}, {"keep", 1}};
  // Each round adds an object and an array, so the password ends up 24 levels down.
  for (int i = 0; i < 12; ++i) deep = Json{{"level", Json::array({deep})}};
  const Json input = {
      {"z_first", 1},
      {"api_key", "k"},
      {"max_tokens", 512},
      {"list",
       Json::array({Json{{"Bridge-Token", "b"}, {"price", 2.5}}, "plain", Json::array({Json{{"user_token", "u"}}})})},
      {"deep", deep},
  };
  const Json out = strip_secret_keys(input);
  const std::string text = out.dump();
  // The secret values are searched with their quotes, because a bare k would also match "keep".
  for (const char* gone : {"\"k\"", "\"b\"", "\"u\"", "\"p\"", "api_key", "Bridge-Token", "user_token", "password"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(out.begin().key(), "z_first");
  EXPECT_EQ(out["max_tokens"], 512);
  EXPECT_EQ(out["list"][0], (Json{{"price", 2.5}}));
  EXPECT_EQ(out["list"][1], "plain");
  // An object that loses its last key stays as an empty object, so the array keeps its positions.
  EXPECT_EQ(out["list"][2][0], Json::object());
  EXPECT_NE(text.find("\"keep\":1"), std::string::npos);
  // A bare string is a value and not a key, so it survives even when it spells a secret name.
  EXPECT_EQ(strip_secret_keys(Json("token")), Json("token"));
}

}  // namespace
}  // namespace brightloom
