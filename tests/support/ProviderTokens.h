// A provider's signing key made in a test, as its ".p8" file holds it, and the tokens it signs,
// built with OpenSSL alone so that they check the host's verification rather than mirror it.
// Throws std::runtime_error when OpenSSL fails.
#pragma once

#include <openssl/ec.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/extension_host/intake/OpenSSLHandles.h"
#include "platform/foundation/Base64.h"

namespace corvanta::testing {

class ProviderSigningKey {
 public:
  explicit ProviderSigningKey(const char* curve = "P-256")
      : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {
    require(_key != nullptr);
  }
  // As a provider's ".p8" file holds it ("-----BEGIN PRIVATE KEY-----"), or its public half.
  std::string pem(bool publicHalf = false) const {
    const BIOHandle out(BIO_new(BIO_s_mem()));
    require(out && (publicHalf ? PEM_write_bio_PUBKEY(out.get(), _key.get())
                               : PEM_write_bio_PrivateKey(out.get(), _key.get(), nullptr, nullptr,
                                                          0, nullptr, nullptr)) == 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }
  std::string publicPEM() const { return pem(true); }
  // {"alg":"ES256","kid":keyId} and {"iss":teamId,"iat":iat}, signed.
  std::string token(const std::string& keyId, const std::string& teamId, std::int64_t iat) const {
    return sign(nlohmann::json{{"alg", "ES256"}, {"kid", keyId}}.dump(),
                nlohmann::json{{"iss", teamId}, {"iat", iat}}.dump());
  }
  // base64url(header).base64url(claims).base64url(ES256 signature as raw r||s), whatever the
  // header and claims say.
  std::string sign(std::string_view header, std::string_view claims) const {
    const std::string input = encodeBase64URL(header) + "." + encodeBase64URL(claims);
    const std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    unsigned char der[128];
    std::size_t length = sizeof der;
    require(context &&
            EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, _key.get()) == 1 &&
            EVP_DigestSign(context.get(), der, &length,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1);
    const unsigned char* cursor = der;
    const std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>> signature(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    std::string raw(64, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
    require(signature && BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), bytes, 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), bytes + 32, 32) == 32);
    return input + "." + encodeBase64URL(raw);
  }

 private:
  static void require(bool ok) {
    if (!ok) throw std::runtime_error("OpenSSL failed");
  }

  KeyHandle _key;
};

}  // namespace corvanta::testing
