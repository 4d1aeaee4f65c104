/*
 * Derives and checks password hashes, makes random tokens with their digests, and signs and
 * verifies JSON Web Tokens. HashPassword writes its iteration count and salt into the string it
 * returns, and VerifyPassword reads them back to repeat the derivation. TokenSigner computes an
 * HMAC over the encoded header and claims; Verify recomputes it over the received text before it
 * reads any claim. Both checks split their input at a separator and compare in constant time
 * through the same helpers.
 */
#include "tools/ncp-emulator/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <vector>

#include "lib/base64/base64.h"
#include "pkg/requestid/requestid.h"

namespace nimbrel::emulator {

namespace {

// Can be raised freely: stored hashes carry their own count and still verify.
constexpr int kIterations = 120000;
// VerifyPassword refuses any other length, so changing this would invalidate every hash stored
// before.
constexpr size_t kHashBytes = 32;

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kHashBytes, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(out.size()),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Keeps empty parts, so "a..b" gives three and the callers' exact counts catch extra separators.
// The views point into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both sides.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  char salt[16];
  requestid::RandomBytes(salt, sizeof salt);
  // The raw salt bytes go into the derivation and base64 is only for storage, so VerifyPassword
  // has to decode before deriving. URL-safe base64 contains no "$", which keeps the four fields
  // separable.
  std::string saltText(salt, sizeof salt);
  return fmt::format("pbkdf2_sha256${}${}${}", kIterations, base64::EncodeURL(saltText),
                     base64::EncodeURL(pbkdf2(password, saltText, kIterations)));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (ec != std::errc() || iterations < 1) return false;
  auto salt = base64::DecodeURL(parts[2]);
  auto want = base64::DecodeURL(parts[3]);
  if (!salt || !want || want->size() != kHashBytes) return false;
  return equalConstantTime(pbkdf2(password, *salt, iterations), *want);
}

std::string NewOpaqueToken() {
  char raw[32];
  requestid::RandomBytes(raw, sizeof raw);
  return base64::EncodeURL(std::string_view(raw, sizeof raw));
}

std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Each signer made this way has its own key, so tokens from before a restart no longer verify.
TokenSigner::TokenSigner() {
  key_.resize(32);
  requestid::RandomBytes(key_.data(), key_.size());
}

std::string TokenSigner::mac(std::string_view data) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string TokenSigner::Sign(const nlohmann::json& claims) const {
  static const std::string header = base64::EncodeURL(R"({"alg":"HS256","typ":"JWT"})");
  std::string signingInput = header + "." + base64::EncodeURL(claims.dump());
  return signingInput + "." + base64::EncodeURL(mac(signingInput));
}

Result<nlohmann::json> TokenSigner::Verify(std::string_view token, int64_t nowSeconds) const {
  auto parts = split(token, '.');
  if (parts.size() != 3) return Fail("malformed token");
  auto headerText = base64::DecodeURL(parts[0]);
  if (!headerText) return Fail("malformed token");
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the is_object
  // test.
  auto header = nlohmann::json::parse(*headerText, nullptr, false);
  // Only the algorithm we issue is accepted, so "none" or a key-confusion trick cannot pass.
  if (!header.is_object() || header.value("alg", "") != "HS256") return Fail("unexpected token algorithm");
  // Takes the header, the dot and the claims exactly as received. Encoding parsed JSON again could
  // change key order or spacing and break a valid signature.
  std::string signingInput(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  if (!equalConstantTime(base64::EncodeURL(mac(signingInput)), parts[2])) return Fail("bad token signature");
  auto claimsText = base64::DecodeURL(parts[1]);
  if (!claimsText) return Fail("malformed token");
  auto claims = nlohmann::json::parse(*claimsText, nullptr, false);
  if (!claims.is_object()) return Fail("malformed token");
  if (!claims.contains("exp") || !claims["exp"].is_number()) return Fail("token has no expiry");
  // The expiry second itself is too late: with exp 1000, a token passes at 999 and is refused at
  // 1000.
  if (claims["exp"].get<double>() <= static_cast<double>(nowSeconds)) return Fail("token expired");
  return claims;
}

}  // namespace nimbrel::emulator
