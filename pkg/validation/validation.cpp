/*
 * Judges typed text and command-line amounts without side effects; the only lasting state is the
 * regular expressions, each compiled once on first use. An e-mail address is trimmed, matched and
 * put in lower case, and the yes/no check runs that whole path and drops the result. Passwords
 * collect a message per failed test, while amounts stop at the first bad one.
 */
#include "pkg/validation/validation.h"

#include <fmt/format.h>

#include "lib/jsontext/jsontext.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "lib/utf8/utf8.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::validation {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

Result<EmailInfo> ValidateEmail(std::string_view email) {
  if (email.empty()) return Fail("email cannot be empty");
  // Blanks alone pass the check above, trim to nothing and fail as not valid rather than as empty.
  std::string_view trimmed = TrimSpace(email);
  static const RE2 kEmail(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  if (!RE2::FullMatch(trimmed, kEmail)) return Fail("email is not valid");
  std::string normalized = strutil::ToLowerASCII(trimmed);
  return EmailInfo{std::move(normalized)};
}

bool IsValidEmail(std::string_view email) { return ValidateEmail(email).has_value(); }

bool IsJobID(std::string_view id) {
  // Nineteen digits fit an unsigned 64-bit integer but may overflow a signed one:
  // 9999999999999999999 passes.
  if (id.empty() || id.size() > 19) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::pair<bool, std::vector<std::string>> ValidatePasswordWithErrors(std::string_view password) {
  static const RE2 kUpper("[A-Z]");
  static const RE2 kLower("[a-z]");
  static const RE2 kDigit("[0-9]");
  // RE2 takes \W as anything but ASCII letters, digits and the underscore, so a blank counts as
  // special too.
  static const RE2 kSpecial(R"([\W_])");
  std::vector<std::string> problems;
  if (utf8::Count(password) < 8) problems.emplace_back("Password must be at least 8 characters long.");
  if (!RE2::PartialMatch(password, kUpper))
    problems.emplace_back("Password must contain at least one uppercase letter.");
  if (!RE2::PartialMatch(password, kLower))
    problems.emplace_back("Password must contain at least one lowercase letter.");
  if (!RE2::PartialMatch(password, kDigit))
    problems.emplace_back("Password must contain at least one digit.");
  if (!RE2::PartialMatch(password, kSpecial))
    problems.emplace_back("Password must contain at least one special character.");
  return {problems.empty(), std::move(problems)};
}

Result<> CheckNotNegative(std::initializer_list<FlagAmount> amounts) {
  for (const FlagAmount& a : amounts) {
    // Negating the comparison also catches NaN, which a plain value < 0 would let through.
    if (!(a.value >= 0)) return Fail(fmt::format("--{} must be 0 or more, not {}", a.flag, jsontext::FormatNumber(a.value)));
  }
  return {};
}

}  // namespace nimbrel::validation
