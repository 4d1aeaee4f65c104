#pragma once
// Text shown to a user that must not carry what it should not: secrets the
// user gave us and a server repeats, characters that reorder the line.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nimbrel::strutil {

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

/// The bidirectional formatting characters (U+061C, U+200E, U+200F,
/// U+202A to U+202E, U+2066 to U+2069): invisible, they change the order in
/// which a terminal shows the text around them. EscapeControls writes them
/// as "\u202e" escapes, as it does the C1 controls.
bool IsBidiControl(char32_t cp);

}  // namespace nimbrel::strutil
