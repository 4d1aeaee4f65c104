/*
 * Prepares text for people, terminals and shells: trimming, ASCII case changes, escaping, hiding
 * secrets, shortening and quoting. Each function builds its result from its arguments alone and
 * keeps no state. HideSecrets is the one with several stages: it derives the encoded spellings of
 * each secret and runs them one after another over the same working copy.
 */
#include "lib/strutil/strutil.h"

#include "lib/strutil/hide.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/utf8/utf8.h"

namespace nimbrel::strutil {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kBlanks);
  // Empty and all-blank input both end here, so the last search below is sure to find a character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Compares ranges instead of using the locale's rules, so bytes of multi-byte UTF-8 characters
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsBidiControl(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The characters in keep pass through unescaped, but it is consulted only for those below 0x20 and
// for 0x7f; C1 and bidirectional controls are escaped regardless.
std::string EscapeControls(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    bool valid = false;
    // Moves i past the character; the loop has no step of its own, so at remembers where the
    // character began.
    const char32_t cp = utf8::Next(s, i, valid);
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
    } else if (cp < 0x20 || cp == 0x7f) {
      const char c = static_cast<char>(cp);
      if (keep.find(c) != std::string_view::npos) {
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      }
    } else if ((cp >= 0x80 && cp <= 0x9f) || IsBidiControl(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

namespace {

void replaceAll(std::string& text, std::string_view needle) {
  // An empty needle matches everywhere, and the loop would never end.
  if (needle.empty()) return;
  // Resumes after the inserted mask, so a needle made of asterisks cannot match the mask again.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + kHidden.size()))
    text.replace(at, needle.size(), kHidden);
}

// The forms a server may echo a secret in besides the raw bytes.
std::string percentEncoded(std::string_view s, bool upper) {
  std::string out;
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up format as two hex digits and not as a negative number.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += c;
    else
      out += fmt::format(fmt::runtime(upper ? "%{:02X}" : "%{:02x}"), u);
  }
  return out;
}

std::string jsonEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HideSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.size() < kMinHiddenSecret) continue;
    replaceAll(out, secret);
    replaceAll(out, percentEncoded(secret, true));
    replaceAll(out, percentEncoded(secret, false));
    std::string plus = percentEncoded(secret, true);  // a form body writes a blank as "+"
    // A literal percent sign is already %25 here, so %20 can only stand for a blank. The secret "p
    // w/1" becomes "p+w%2F1".
    for (auto at = plus.find("%20"); at != std::string::npos; at = plus.find("%20", at + 1))
      plus.replace(at, 3, "+");
    replaceAll(out, plus);
    const std::string json = jsonEscaped(secret);
    replaceAll(out, json);
    std::string slashes;  // some encoders also write "/" as "\/"
    for (char c : json) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
    replaceAll(out, slashes);
  }
  return out;
}

// The limit applies to the kept text, not to the note added after it. Cutting "aéb" at 2 lands
// inside the two-byte é, steps back to 1 and gives "a ... (3 more bytes)".
std::string Abbreviate(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t cut = maxBytes;
  // Step back over continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} more bytes)", s.substr(0, cut), s.size() - cut);
}

std::string ShellQuote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./-+:@%=,").find(c) != std::string_view::npos;
  };
  // An empty string must be quoted, or the shell would see no argument at all.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace nimbrel::strutil
