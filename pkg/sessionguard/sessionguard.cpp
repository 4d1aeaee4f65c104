/*
 * Decides on this machine whether the stored access token lets a command go on. RequireSession
 * installs Authenticate as the command's pre-run hook, and that defers to CheckSession, which
 * splits the token at its dots, decodes the first two parts and compares exp with the clock. The
 * three messages tell a missing, a malformed and an expired token apart. Nothing is cached between
 * calls.
 */
#include "pkg/sessionguard/sessionguard.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "lib/base64/base64.h"
#include "pkg/cli/cli.h"
#include "pkg/config/config.h"
#include "lib/jsontext/jsontext.h"

namespace nimbrel::sessionguard {
namespace {

constexpr const char* kNotLoggedIn = "Please log in with `nimbrel login`";
constexpr const char* kInvalid = "Invalid token format. Please log in again with `nimbrel login`.";
constexpr const char* kExpired = "Your session has expired. Please log in again with `nimbrel login`.";

// Unpadded base64url, as JWT segments are written.
std::optional<std::string> decodeSegment(std::string_view s) {
  auto raw = base64::DecodeURL(s);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

std::optional<nlohmann::json> decodeObject(std::string_view segment) {
  auto raw = decodeSegment(segment);
  if (!raw || !jsontext::CheckDepth(*raw)) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line,
  // instead of a throw.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool knownAlgorithm(const nlohmann::json& header) {
  static const std::set<std::string, std::less<>> kAlgorithms = {
      "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
      "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};
  auto alg = header.find("alg");
  return alg != header.end() && alg->is_string() && kAlgorithms.contains(alg->get_ref<const std::string&>());
}

}  // namespace

Result<> CheckSession() {
  if (!config::IsSet("access_token")) return Fail(kNotLoggedIn);
  std::string token = config::GetString("access_token");

  std::size_t first = token.find('.');
  // Without a first dot, second is npos too, so the one test below refuses both "a" and "a.b", and
  // its last clause refuses "a.b.c.d". For "a.b.c" the dots are at 1 and 3, and the claims are the
  // one character between them.
  std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return Fail(kInvalid);
  auto header = decodeObject(std::string_view(token).substr(0, first));
  auto claims = decodeObject(std::string_view(token).substr(first + 1, second - first - 1));
  if (!header || !claims || !knownAlgorithm(*header)) return Fail(kInvalid);

  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number()) {
    // The fraction is dropped from exp but not from the clock: an exp of 100.9 counts as 100, and
    // at 100.5 the session has expired.
    double seconds = std::trunc(exp->get<double>());
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now > seconds) return Fail(kExpired);
  }
  return {};
}

Result<> Authenticate(cli::Command& /*cmd*/, const std::vector<std::string>& /*args*/) { return CheckSession(); }

void RequireSession(cli::Command& cmd) { cmd.PersistentPreRun = Authenticate; }

bool HasSession() { return !config::GetString("access_token").empty(); }

}  // namespace nimbrel::sessionguard
