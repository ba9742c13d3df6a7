// Provider tokens: the forms and ages that are refused, the forgeries that must fail, the
// cache of tokens that passed, and the key files that are refused.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/extension_host/intake/ProviderToken.h"
#include "platform/foundation/Base64.h"
#include "support/ProviderTokens.h"
#include "support/ScratchDirectory.h"

namespace corvanta {
namespace {

using std::chrono::seconds;
using testing::ProviderSigningKey;

const std::string kKeyId = "KEY1234567";
const std::string kTeamId = "TEAM765432";
const std::string kInvalid = "InvalidProviderToken";
const std::string kExpired = "ExpiredProviderToken";
constexpr std::int64_t kNow = 1'800'000'000;
const auto kNowPoint = std::chrono::system_clock::time_point(seconds(kNow));
const std::string kClaims = R"({"iss":")" + kTeamId + R"(","iat":)" + std::to_string(kNow) + "}";

// What an attacker sends hoping the verifier takes the public key's text as an HMAC secret.
// HS512's MAC is as long as an ES256 signature, so only the algorithm tells them apart.
std::string hmacForgery(const std::string& secret) {
  const std::string input = encodeBase64URL(R"({"alg":"HS512","kid":")" + kKeyId + R"("})") + "." +
                            encodeBase64URL(kClaims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + encodeBase64URL(std::string_view(reinterpret_cast<char*>(mac), length));
}

class ProviderTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ProviderTokenVerifier::fromKeyFile(_dir.write("AuthKey.p8", _key.pkcs8PEM()),
                                                   kKeyId, kTeamId);
    ASSERT_TRUE(made) << made.failure().message;
    _verifier = std::move(*made);
  }

  testing::ScratchDirectory _dir;
  ProviderSigningKey _key;
  std::unique_ptr<ProviderTokenVerifier> _verifier;
};

TEST_F(ProviderTokenTest, VerifiesSignatureKeyTeamAndAgeAndChecksFormWithoutAKey) {
  const std::string header = R"({"alg":"ES256","kid":")" + kKeyId + R"("})";
  struct Case {
    const char* name;
    std::string token;
    std::string verified, form;
  };
  const Case cases[] = {
      {"an hour old, to the second", _key.token(kKeyId, kTeamId, kNow - 3600), "", ""},
      {"an hour and a second old", _key.token(kKeyId, kTeamId, kNow - 3601), kExpired, kExpired},
      {"issued two hours ahead", _key.token(kKeyId, kTeamId, kNow + 7200), kInvalid, kInvalid},
      {"signed by another key", ProviderSigningKey().token(kKeyId, kTeamId, kNow), kInvalid, ""},
      {"another key id", _key.token("OTHERKEY00", kTeamId, kNow), kInvalid, ""},
      {"another team", _key.token(kKeyId, "OTHERTEAM0", kNow), kInvalid, ""},
      {"HS512 keyed with the public key", hmacForgery(_key.publicKeyPEM()), kInvalid, kInvalid},
      {"iat fractional", _key.sign(header, R"({"iss":")" + kTeamId + R"(","iat":1.8e9})"), kInvalid,
       kInvalid},
      {"no kid", _key.sign(R"({"alg":"ES256"})", kClaims), kInvalid, kInvalid},
      {"a header that is not JSON", _key.sign(R"({"alg":)", kClaims), kInvalid, kInvalid},
      {"not base64url", "e30=.%%%.abc", kInvalid, kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_verifier->verify(c.token, kNowPoint), c.verified) << c.name;
    EXPECT_EQ(checkProviderTokenForm(c.token, kNowPoint), c.form) << c.name;
  }
}

// A token that passed is remembered, yet its age is judged at each use, and only the very
// same token is taken from memory: one with its signature changed is checked afresh.
TEST_F(ProviderTokenTest, ARememberedTokenStillExpiresAndOnlyTheSameTokenIsRemembered) {
  const std::string token = _key.token(kKeyId, kTeamId, kNow);
  EXPECT_EQ(_verifier->verify(token, kNowPoint), "");
  EXPECT_EQ(_verifier->verify(token, kNowPoint + seconds(3601)), kExpired);
  std::string forged = token;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(_verifier->verify(forged, kNowPoint), kInvalid);
}

// More tokens than are remembered, from several threads at once: each is still judged right.
TEST_F(ProviderTokenTest, ConcurrentChecksAgreeWithOneAnother) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 24; ++i) tokens.push_back(_key.token(kKeyId, kTeamId, kNow - i));
  const std::string foreign = ProviderSigningKey().token(kKeyId, kTeamId, kNow);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 3 * tokens.size(); ++i) {
        if (_verifier->verify(tokens[(i + t * 5) % tokens.size()], kNowPoint) != "") ++wrong;
        if (_verifier->verify(foreign, kNowPoint) != kInvalid) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ProviderTokenTest, AKeyFileThatHoldsNoP256KeyIsRefusedByName) {
  const std::string files[] = {
      _dir.path() + "missing.p8",
      _dir.write("text.p8", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"),
      _dir.write("p384.p8", ProviderSigningKey("P-384").pkcs8PEM()),
      _dir.write("public.p8", _key.publicKeyPEM()),
  };
  for (const std::string& file : files) {
    const auto made = ProviderTokenVerifier::fromKeyFile(file, kKeyId, kTeamId);
    ASSERT_FALSE(made) << file;
    EXPECT_NE(made.failure().message.find(file), std::string::npos) << made.failure().message;
  }
}

}  // namespace
}  // namespace corvanta
