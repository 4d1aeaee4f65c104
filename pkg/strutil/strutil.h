#pragma once
// Small ASCII text helpers shared by packages that compare user input and
// server values without regard to case or surrounding blanks.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nimbrel::strutil {

/// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

/// `s` with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string ToLowerASCII(std::string_view s);

/// `s` with ASCII letters upper-cased; other bytes (UTF-8 included) unchanged.
std::string ToUpperASCII(std::string_view s);

/// Text from outside (server answers, files) made safe to show on a terminal:
/// control characters, which could move the cursor, retitle the window or
/// fake lines, are written as escapes: "\n", "\r", "\t", "\x1b" for the
/// other C0 controls and DEL, "\u009b" for the C1 controls and for the
/// bidirectional formatting characters (U+202E and its kin reorder what
/// follows them on screen); a byte that is not part of valid UTF-8 becomes
/// "\xNN". Everything else is kept.
/// `keep` names controls that are meant as layout and stay as they are
/// (a message's own line breaks).
std::string EscapeControls(std::string_view s, std::string_view keep = {});

/// The bidirectional formatting characters (U+061C, U+200E, U+200F,
/// U+202A to U+202E, U+2066 to U+2069): invisible, they change the order in
/// which a terminal shows the text around them.
bool IsBidiControl(char32_t cp);

/// How a hidden secret is shown: never its text, never its length.
inline constexpr std::string_view kHidden = "********";

/// Secrets shorter than this are not searched for in text: replacing every
/// "ab" of a message would garble it while protecting next to nothing.
inline constexpr std::size_t kMinHiddenSecret = 4;

/// `text` with every occurrence of each secret replaced by kHidden: as
/// written, percent-encoded (a secret echoed inside a URL or a form body) and
/// JSON-escaped (echoed inside a JSON string). For text from outside that
/// may repeat what the user gave us as a secret.
std::string HideSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

/// `s` cut to at most `maxBytes` bytes (never inside a UTF-8 sequence), with
/// " ... (N more bytes)" saying how much was cut; shorter text unchanged.
std::string Abbreviate(std::string_view s, std::size_t maxBytes);

}  // namespace nimbrel::strutil
