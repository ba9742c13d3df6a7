// Provider tokens made in tests: a provider's signing key and the tokens it signs, built
// with OpenSSL alone so that they check the host's verification rather than mirror it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/extension_host/intake/OpenSSLHandles.h"

namespace corvanta::testing {

// An EC signing key made in the test, as a provider's ".p8" file holds it. Throws
// std::runtime_error when OpenSSL fails.
class ProviderSigningKey {
 public:
  explicit ProviderSigningKey(const char* curve = "P-256");
  std::string pkcs8PEM() const;      // "-----BEGIN PRIVATE KEY-----..."
  std::string publicKeyPEM() const;  // "-----BEGIN PUBLIC KEY-----..."
  // A provider token: {"alg":"ES256","kid":keyId} and {"iss":teamId,"iat":iat}, signed.
  std::string token(const std::string& keyId, const std::string& teamId, std::int64_t iat) const;
  // base64url(header).base64url(claims).base64url(ES256 signature as raw r||s), whatever the
  // header and claims say.
  std::string sign(std::string_view header, std::string_view claims) const;

 private:
  KeyHandle _key;
};

}  // namespace corvanta::testing
