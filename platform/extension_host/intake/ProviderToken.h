// Provider authentication tokens: JWTs a provider signs with ES256 under its own key, sent
// as `authorization: bearer <token>` with each push and reused for up to an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Result.h"

namespace corvanta {

// Checks provider tokens against one provider's key. Immutable after construction but for
// the cache of tokens that passed, which a mutex guards: verify may be called from any
// thread at once.
class ProviderTokenVerifier {
 public:
  // Loads the public half of the signing key from a PKCS#8 PEM file (a ".p8" private key,
  // "-----BEGIN PRIVATE KEY-----", EC P-256). Fails, naming the file, when it cannot be read
  // (with the errno), holds no key, or holds a key of another kind or curve.
  static Result<std::unique_ptr<ProviderTokenVerifier>> fromKeyFile(const std::string& path,
                                                                    std::string keyId,
                                                                    std::string teamId);

  // "" when the token passes; else "InvalidProviderToken" (malformed, not ES256, another
  // key id or team, a bad signature, issued more than an hour ahead of `now`) or
  // "ExpiredProviderToken" (issued more than an hour before `now`). Thread-safe.
  std::string verify(std::string_view jwt, std::chrono::system_clock::time_point now) const;

  // Whether `jwt` verified before and is still remembered, so that verify() costs a lookup,
  // not a signature check. Thread-safe.
  bool remembers(std::string_view jwt) const;

  ProviderTokenVerifier(std::string publicKeyPEM, std::string keyId, std::string teamId);

 private:
  // A provider sends the same token with thousands of pushes and makes a new one every 20
  // to 60 minutes, per team and key: remember the tokens that verified, for many teams, so
  // that a repeat costs a lookup instead of an ECDSA verification (about 0.4 ms).
  static constexpr std::size_t kRemembered = 4096;

  bool signatureHolds(const std::string& jwt) const;
  void remember(std::string_view jwt, std::int64_t iat) const;

  const std::string _publicKeyPEM;
  const std::string _keyId;
  const std::string _teamId;
  mutable std::mutex _mutex;
  mutable std::unordered_map<std::string, std::int64_t> _passed;  // token: its iat
  mutable std::vector<std::string> _order;  // _passed's tokens, the oldest replaced first
  mutable std::size_t _next = 0;
};

// Without a key: "" when `jwt` is a well-formed provider token (three base64url parts; header
// JSON with "alg":"ES256" and a string "kid"; claims JSON with a string "iss" and an integer
// "iat"), else "InvalidProviderToken"; "ExpiredProviderToken" when iat is more than an hour
// before `now`. The signature is not checked (there is no key).
std::string checkProviderTokenForm(std::string_view jwt, std::chrono::system_clock::time_point now);

}  // namespace corvanta
