#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::string privateKeyPEM(EVP_PKEY* key) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string unsignedPart(const std::string& header, const std::string& claims) {
  return encodeBase64URL(header) + "." + encodeBase64URL(claims);
}

// The token an attacker makes when it hopes the verifier takes the key's text as an HMAC secret.
// HS512's MAC is as long as an ES256 signature, so only the algorithm tells them apart.
std::string hmacToken(const std::string& alg, const EVP_MD* digest, const std::string& secret) {
  const std::string input =
      unsignedPart(R"({"alg":")" + alg + R"(","kid":")" + kKeyId + R"("})",
                   R"({"iss":")" + kTeamId + R"(","iat":)" + std::to_string(kNow) + "}");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(digest, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + encodeBase64URL(std::string(reinterpret_cast<char*>(mac), length));
}

class ProviderTokenTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProviderTokenVerifier> verifier() {
    auto made = ProviderTokenVerifier::fromKeyFile(_dir.write("AuthKey.p8", _key.pkcs8PEM()),
                                                   kKeyId, kTeamId);
    if (!made) ADD_FAILURE() << made.failure().message;
    return made ? std::move(*made) : nullptr;
  }
  std::string signedToken(const std::string& header, const std::string& claims) const {
    const std::string input = unsignedPart(header, claims);
    return input + "." + encodeBase64URL(_key.sign(input));
  }

  testing::ScratchDirectory _dir;
  ProviderSigningKey _key;
};

TEST_F(ProviderTokenTest, VerifiesSignatureKeyTeamAndAgeAndChecksFormWithoutAKey) {
  const ProviderSigningKey other;
  const std::string valid = _key.token(kKeyId, kTeamId, kNow - 60);
  const std::string claims = R"({"iss":")" + kTeamId + R"(","iat":)" + std::to_string(kNow) + "}";
  const std::string header = R"({"alg":"ES256","kid":")" + kKeyId + R"("})";
  struct Case {
    const char* name;
    std::string token;
    std::string verified, form;
  };
  const std::vector<Case> cases = {
      {"valid", valid, "", ""},
      {"an hour old, to the second", _key.token(kKeyId, kTeamId, kNow - 3600), "", ""},
      {"an hour and a second old", _key.token(kKeyId, kTeamId, kNow - 3601), kExpired, kExpired},
      {"issued in the future", _key.token(kKeyId, kTeamId, kNow + 7200), kInvalid, kInvalid},
      {"another key", other.token(kKeyId, kTeamId, kNow), kInvalid, ""},
      {"another kid", _key.token("OTHERKEY00", kTeamId, kNow), kInvalid, ""},
      {"another team", _key.token(kKeyId, "OTHERTEAM0", kNow), kInvalid, ""},
      {"claims swapped under a signature",
       valid.substr(0, valid.find('.') + 1) + encodeBase64URL(claims) + valid.substr(valid.rfind('.')),
       kInvalid, ""},
      {"HS256 keyed with the .p8", hmacToken("HS256", EVP_sha256(), _key.pkcs8PEM()), kInvalid,
       kInvalid},
      {"HS256 keyed with the public key", hmacToken("HS256", EVP_sha256(), _key.publicKeyPEM()),
       kInvalid, kInvalid},
      {"HS512 keyed with the public key", hmacToken("HS512", EVP_sha512(), _key.publicKeyPEM()),
       kInvalid, kInvalid},
      {"alg none", unsignedPart(R"({"alg":"none","kid":")" + kKeyId + R"("})", claims) + ".",
       kInvalid, kInvalid},
      {"iat a string",
       signedToken(header, R"({"iss":")" + kTeamId + R"(","iat":")" + std::to_string(kNow) + "\"}"),
       kInvalid, kInvalid},
      {"iat fractional", signedToken(header, R"({"iss":")" + kTeamId + R"(","iat":1.5e9})"),
       kInvalid, kInvalid},
      {"no kid", signedToken(R"({"alg":"ES256"})", claims), kInvalid, kInvalid},
      {"empty", "", kInvalid, kInvalid},
      {"two dots, bad base64", "e30=.%%%.abc", kInvalid, kInvalid},
      {"two dots, not JSON",
       encodeBase64URL("{\"alg\":") + "." + encodeBase64URL("[1]") + "." + valid.substr(valid.rfind('.') + 1),
       kInvalid, kInvalid},
  };
  const auto checker = verifier();
  ASSERT_TRUE(checker);
  for (const Case& c : cases) {
    EXPECT_EQ(checker->verify(c.token, kNowPoint), c.verified) << c.name;
    EXPECT_EQ(checkProviderTokenForm(c.token, kNowPoint), c.form) << c.name;
  }
}

// A token that passed is remembered, yet its age is judged at each use, and only the very same
// token is taken from memory: one with its signature changed is checked afresh.
TEST_F(ProviderTokenTest, ARememberedTokenStillExpiresAndOnlyTheSameTokenIsRemembered) {
  const auto checker = verifier();
  ASSERT_TRUE(checker);
  const std::string token = _key.token(kKeyId, kTeamId, kNow);
  EXPECT_EQ(checker->verify(token, kNowPoint), "");
  EXPECT_EQ(checker->verify(token, kNowPoint + seconds(3000)), "");
  EXPECT_EQ(checker->verify(token, kNowPoint + seconds(3601)), kExpired);
  std::string forged = token;
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(checker->verify(forged, kNowPoint), kInvalid);
  EXPECT_EQ(checker->verify(token.substr(0, token.size() - 1), kNowPoint), kInvalid);
}

// More tokens than are remembered, from several threads at once: each is still judged right.
TEST_F(ProviderTokenTest, ConcurrentChecksAgreeWithOneAnother) {
  const auto checker = verifier();
  ASSERT_TRUE(checker);
  const ProviderSigningKey other;
  std::vector<std::string> tokens;
  for (int i = 0; i < 24; ++i) tokens.push_back(_key.token(kKeyId, kTeamId, kNow - i));
  const std::string foreign = other.token(kKeyId, kTeamId, kNow);
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          const auto& token = tokens[(i + t * 5) % tokens.size()];
          if (checker->verify(token, kNowPoint) != "") ++wrong;
          if (checker->verify(foreign, kNowPoint) != kInvalid) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ProviderTokenTest, AKeyFileThatHoldsNoP256KeyIsRefusedByName) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_PKEY_free);
  ASSERT_TRUE(p384);
  const std::vector<std::string> files = {
      _dir.path() + "missing.p8",
      _dir.write("text.p8", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n"),
      _dir.write("p384.p8", privateKeyPEM(p384.get())),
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
