// Provider tokens made in tests: a provider's signing key and the tokens it signs, built
// with OpenSSL alone so that they check the host's verification rather than mirror it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/extension_host/intake/OpenSSLHandles.h"

namespace corvanta::testing {

// An EC P-256 signing key made in the test, as a provider's ".p8" file holds it.
class ProviderSigningKey {
 public:
  ProviderSigningKey();  // a fresh key; throws std::runtime_error when OpenSSL cannot make one
  std::string pkcs8PEM() const;      // "-----BEGIN PRIVATE KEY-----..."
  std::string publicKeyPEM() const;  // "-----BEGIN PUBLIC KEY-----..."
  // A provider token: header {"alg":"ES256","kid":keyId}, claims {"iss":teamId,"iat":iat},
  // signed with OpenSSL directly (ECDSA over SHA-256, raw r||s, base64url), independently of
  // the library the host verifies with.
  std::string token(const std::string& keyId, const std::string& teamId, std::int64_t iat) const;
  // The raw 64-byte r||s ES256 signature of `signingInput`.
  std::string sign(std::string_view signingInput) const;

 private:
  KeyHandle _key;
};

}  // namespace corvanta::testing
