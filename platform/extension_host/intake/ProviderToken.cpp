#include "platform/extension_host/intake/ProviderToken.h"

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/extension_host/intake/OpenSSLHandles.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Result.h"

namespace corvanta {
namespace {

constexpr const char* kInvalid = "InvalidProviderToken";
constexpr const char* kExpired = "ExpiredProviderToken";
constexpr std::int64_t kLifetimeSeconds = 60 * 60;
constexpr std::size_t kES256SignatureBytes = 64;

// What a token says of itself, before anyone checks its signature.
struct TokenForm {
  std::string alg, kid, iss;
  std::int64_t iat = 0;
};

std::optional<nlohmann::json> decodeObject(std::string_view part) {
  const auto bytes = decodeBase64URL(part);
  if (!bytes) return std::nullopt;
  auto object = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

std::optional<TokenForm> readForm(std::string_view jwt) {
  if (std::count(jwt.begin(), jwt.end(), '.') != 2) return std::nullopt;
  const std::size_t first = jwt.find('.'), second = jwt.find('.', first + 1);
  const auto header = decodeObject(jwt.substr(0, first));
  const auto claims = decodeObject(jwt.substr(first + 1, second - first - 1));
  const auto signature = decodeBase64URL(jwt.substr(second + 1));
  if (!header || !claims || !signature || signature->size() != kES256SignatureBytes) {
    return std::nullopt;
  }
  auto alg = stringMember(*header, "alg"), kid = stringMember(*header, "kid");
  auto iss = stringMember(*claims, "iss");
  const auto iat = integerMember(*claims, "iat");
  if (!alg || !kid || !iss || !iat) return std::nullopt;
  return TokenForm{std::move(*alg), std::move(*kid), std::move(*iss), *iat};
}

std::string judgeAge(std::int64_t iat, std::chrono::system_clock::time_point now) {
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (iat < seconds - kLifetimeSeconds) return kExpired;
  if (iat > seconds + kLifetimeSeconds) return kInvalid;
  return "";
}

// The EC P-256 private key in the PEM file at `path`. Read here rather than through
// readPrivateKeyPEM, to tell a file that cannot be read from one that holds no key.
Result<KeyHandle> readSigningKey(const std::string& path) {
  ERR_clear_error();
  errno = 0;
  const BIOHandle file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    const int cause = errno;
    ERR_clear_error();
    if (cause) return Failure::ofErrno("cannot read the signing key", cause);
    return Failure{"cannot read the signing key: cannot open"};
  }
  KeyHandle key(PEM_read_bio_PrivateKey(file.get(), nullptr, refusePassphrase, nullptr));
  if (!key) {
    ERR_clear_error();  // OpenSSL's decoders only say "unsupported"
    return Failure{"holds no unencrypted PEM private key (\"-----BEGIN PRIVATE KEY-----\")"};
  }
  char group[64] = "";
  const bool p256 = EVP_PKEY_is_a(key.get(), "EC") &&
                    EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                   sizeof group, nullptr) == 1 &&
                    std::string_view(group) == "prime256v1";
  if (!p256) {
    ERR_clear_error();
    return Failure{std::string("a ") + EVP_PKEY_get0_type_name(key.get()) +
                   " key, where an EC P-256 key signs ES256 tokens"};
  }
  return key;
}

Result<std::string> publicKeyPEM(EVP_PKEY* key) {
  const BIOHandle out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) {
    return Failure{"cannot take the public key (" + openSSLError() + ")"};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Result<std::unique_ptr<ProviderTokenVerifier>> ProviderTokenVerifier::fromKeyFile(
    const std::string& path, std::string keyId, std::string teamId) {
  auto key = readSigningKey(path);
  if (!key) return std::move(key).failure().within(path);
  auto publicKey = publicKeyPEM(key->get());
  if (!publicKey) return std::move(publicKey).failure().within(path);
  return std::make_unique<ProviderTokenVerifier>(std::move(*publicKey), std::move(keyId),
                                                 std::move(teamId));
}

ProviderTokenVerifier::ProviderTokenVerifier(std::string publicKeyPEM, std::string keyId,
                                             std::string teamId)
    : _publicKeyPEM(std::move(publicKeyPEM)), _keyId(std::move(keyId)), _teamId(std::move(teamId)) {
  _order.reserve(kRemembered);
}

std::string ProviderTokenVerifier::verify(std::string_view jwt,
                                          std::chrono::system_clock::time_point now) const {
  {
    std::lock_guard lock(_mutex);
    if (const auto found = _passed.find(std::string(jwt)); found != _passed.end()) {
      return judgeAge(found->second, now);
    }
  }
  const auto form = readForm(jwt);
  // The algorithm is settled here, before any key is used: the library would otherwise take
  // an HS256 token and check it with the public key's text as the secret.
  if (!form || form->alg != "ES256" || form->kid != _keyId || form->iss != _teamId) {
    return kInvalid;
  }
  if (!signatureHolds(std::string(jwt))) return kInvalid;
  std::string age = judgeAge(form->iat, now);
  if (age.empty()) remember(jwt, form->iat);
  return age;
}

bool ProviderTokenVerifier::remembers(std::string_view jwt) const {
  const std::lock_guard lock(_mutex);
  return _passed.contains(std::string(jwt));
}

bool ProviderTokenVerifier::signatureHolds(const std::string& jwt) const {
  jwt_t* decoded = nullptr;
  const int failed = jwt_decode(&decoded, jwt.c_str(),
                                reinterpret_cast<const unsigned char*>(_publicKeyPEM.data()),
                                static_cast<int>(_publicKeyPEM.size()));
  const std::unique_ptr<jwt_t, FreeWith<jwt_free>> owned(decoded);
  // libjwt leaves OpenSSL's error queue to its caller, and this thread's queue would grow.
  ERR_clear_error();
  return failed == 0 && owned && jwt_get_alg(owned.get()) == JWT_ALG_ES256;
}

void ProviderTokenVerifier::remember(std::string_view jwt, std::int64_t iat) const {
  std::lock_guard lock(_mutex);
  std::string token(jwt);
  if (!_passed.emplace(token, iat).second) return;  // another thread verified it meanwhile
  if (_order.size() < kRemembered) {
    _order.push_back(std::move(token));
  } else {
    _passed.erase(_order[_next]);
    _order[_next] = std::move(token);
    _next = (_next + 1) % kRemembered;
  }
}

std::string checkProviderTokenForm(std::string_view jwt,
                                   std::chrono::system_clock::time_point now) {
  const auto form = readForm(jwt);
  if (!form || form->alg != "ES256") return kInvalid;
  return judgeAge(form->iat, now);
}

}  // namespace corvanta
