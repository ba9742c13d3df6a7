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

const std::string kKeyId = "KEY1234567", kTeamId = "TEAM765432";
const std::string kInvalid = "InvalidProviderToken", kExpired = "ExpiredProviderToken";
constexpr std::int64_t kNow = 1'800'000'000;
const auto kNowPoint = std::chrono::system_clock::time_point(seconds(kNow));
const std::string kClaims = R"({"iss":")" + kTeamId + R"(","iat":)" + std::to_string(kNow) + "}";

// What an attacker sends hoping the verifier takes the public key's text as an HMAC secret.
// HS512's MAC is as long as an ES256 signature, so only the algorithm tells them apart.
std::string hmacForgery(const std::string& secret) {
  const std::string input = encodeBase64URL(R"({"alg":"HS512","kid":")" + kKeyId + R"("})") + "." +
                            encodeBase64URL(kClaims);
  unsigned char mac[64];
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, nullptr);
  return input + "." + encodeBase64URL(std::string_view(reinterpret_cast<char*>(mac), sizeof mac));
}

// The verifier is made from the key's public half; the endpoint's test loads it from a ".p8".
class ProviderTokenTest : public ::testing::Test {
 protected:
  const ProviderSigningKey _key;
  const ProviderTokenVerifier _verifier{_key.publicPEM(), kKeyId, kTeamId};
};

// The rows run in order on one verifier: a token that passed is remembered, yet only the very
// same token is taken from memory, and its age is still judged at each use.
TEST_F(ProviderTokenTest, VerifiesSignatureKeyTeamAndAgeAndChecksFormWithoutAKey) {
  const std::string header = R"({"alg":"ES256","kid":")" + kKeyId + R"("})";
  const std::string hourOld = _key.token(kKeyId, kTeamId, kNow - 3600);
  std::string forged = hourOld;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string token, verified, form;
    int later = 0;  // seconds
  } cases[] = {
      {"an hour old, to the second", hourOld, "", ""},
      {"its signature changed", forged, kInvalid, ""},
      {"the same a second later", hourOld, kExpired, kExpired, 1},
      {"an hour and a second old", _key.token(kKeyId, kTeamId, kNow - 3601), kExpired, kExpired},
      {"issued two hours ahead", _key.token(kKeyId, kTeamId, kNow + 7200), kInvalid, kInvalid},
      {"signed by another key", ProviderSigningKey().token(kKeyId, kTeamId, kNow), kInvalid, ""},
      {"another key id", _key.token("OTHERKEY00", kTeamId, kNow), kInvalid, ""},
      {"another team", _key.token(kKeyId, "OTHERTEAM0", kNow), kInvalid, ""},
      {"HS512 keyed with the public key", hmacForgery(_key.publicPEM()), kInvalid, kInvalid},
      {"iat fractional", _key.sign(header, R"({"iss":")" + kTeamId + R"(","iat":1.8e9})"), kInvalid,
       kInvalid},
      {"no kid", _key.sign(R"({"alg":"ES256"})", kClaims), kInvalid, kInvalid},
      {"a header that is not JSON", _key.sign(R"({"alg":)", kClaims), kInvalid, kInvalid},
      {"not base64url", "e30=.%%%.abc", kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    const auto now = kNowPoint + seconds(c.later);
    EXPECT_EQ(std::pair(_verifier.verify(c.token, now), checkProviderTokenForm(c.token, now)),
              std::pair(c.verified, c.form))
        << c.name;
  }
}

// More tokens than are remembered, from several threads at once: each is still judged right.
TEST_F(ProviderTokenTest, ConcurrentChecksAgreeWithOneAnother) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 24; ++i) tokens.push_back(_key.token(kKeyId, kTeamId, kNow - i));
  const std::string foreign = ProviderSigningKey().token(kKeyId, kTeamId, kNow);
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 3 * tokens.size(); ++i) {
        wrong += _verifier.verify(tokens[(i + t * 5) % tokens.size()], kNowPoint) != "";
        wrong += _verifier.verify(foreign, kNowPoint) != kInvalid;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ProviderTokenTest, AKeyFileThatHoldsNoP256KeyIsRefusedByName) {
  const testing::ScratchDirectory dir;
  const std::string files[] = {
      dir.path() + "missing.p8",
      dir.write("text.p8", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"),
      dir.write("p384.p8", ProviderSigningKey("P-384").pem()),
      dir.write("public.p8", _key.publicPEM()),
  };
  for (const std::string& file : files) {
    const auto made = ProviderTokenVerifier::fromKeyFile(file, kKeyId, kTeamId);
    EXPECT_NE((made ? "" : made.failure().message).find(file), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace corvanta
