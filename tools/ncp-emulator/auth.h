#pragma once
// Credentials: salted password hashes, signed access tokens (JWT, HS256) and
// opaque refresh tokens that are kept only as hashes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::emulator {

/// "pbkdf2_sha256$<iterations>$<salt b64url>$<hash b64url>" with a fresh salt.
std::string HashPassword(std::string_view password);
/// Checks a password against a stored hash in constant time.
bool VerifyPassword(std::string_view password, std::string_view stored);

/// A random token of 32 bytes in URL-safe base64.
std::string NewOpaqueToken();
/// SHA-256 of a token in hex: what the state keeps instead of the token.
std::string HashToken(std::string_view token);

/// Signs and checks HS256 JSON Web Tokens with a key made at start.
class TokenSigner {
 public:
  TokenSigner();  ///< fresh random 32-byte key
  explicit TokenSigner(std::string key) : key_(std::move(key)) {}

  std::string Sign(const nlohmann::json& claims) const;
  /// Verifies the header (alg HS256), the signature and `exp` against nowSeconds;
  /// returns the claims or why the token was refused.
  Result<nlohmann::json> Verify(std::string_view token, int64_t nowSeconds) const;

 private:
  std::string mac(std::string_view data) const;
  std::string key_;
};

}  // namespace nimbrel::emulator
