// Card details the user typed, hidden wherever a server's answer repeats them.

#include <cctype>
#include <string>

#include "cmd/billing/billing.h"

namespace nimbrel::billing {
namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Length of the text at `at` that spells `digits` with at most one blank,
// dash or dot between two of them ("4242 4242 4242 4242", "4242-4242-..."),
// or 0 when it does not.
std::size_t spelledAt(std::string_view text, std::size_t at, std::string_view digits) {
  std::size_t i = at, k = 0;
  while (k < digits.size() && i < text.size()) {
    if (text[i] == digits[k]) {
      ++i;
      ++k;
    } else if (k > 0 && (text[i] == ' ' || text[i] == '-' || text[i] == '.') && i + 1 < text.size() &&
               text[i + 1] == digits[k]) {
      ++i;
    } else {
      return 0;
    }
  }
  return k == digits.size() ? i - at : 0;
}

}  // namespace

std::string HideCardDetails(std::string_view text, std::string_view number, std::string_view cvc) {
  std::string out;
  out.reserve(text.size());
  const std::string masked = MaskCardNumber(number);
  for (std::size_t i = 0; i < text.size();) {
    if (!number.empty()) {
      if (std::size_t n = spelledAt(text, i, number); n > 0) {
        out += masked;
        i += n;
        continue;
      }
    }
    // The CVC is short: it is hidden where it stands as a number of its own,
    // not where its digits are part of a longer one.
    if (!cvc.empty() && (i == 0 || !isDigit(text[i - 1])) && text.substr(i).starts_with(cvc) &&
        (i + cvc.size() == text.size() || !isDigit(text[i + cvc.size()]))) {
      out += std::string(cvc.size(), '*');
      i += cvc.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace nimbrel::billing
