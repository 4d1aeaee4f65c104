#pragma once
// UTF-8 in one place: decoding and encoding code points, with one rule for
// malformed input (a byte that does not start a valid, shortest-form sequence
// is not a code point).

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::utf8 {

/// The code point U+FFFD, shown for malformed input.
inline constexpr char32_t kReplacement = 0xFFFD;

/// Length of the valid sequence starting at s[i] (1 to 4), or 0 when none does
/// (a stray continuation byte, a truncated, overlong or surrogate sequence).
std::size_t SequenceLength(std::string_view s, std::size_t i);

/// Length of the sequence a lead byte announces (1 to 4), before the rest has
/// arrived; 0 for a byte that cannot start one.
int LeadLength(unsigned char b);

/// Decodes the code point at s[i] and advances `i` past it; a byte that starts
/// no valid sequence advances by one and returns nullopt-like `valid = false`
/// with the byte's value as the result.
char32_t Next(std::string_view s, std::size_t& i, bool& valid);

/// Appends the encoding of `cp` (U+FFFD for a surrogate or a value past U+10FFFF).
void Append(std::string& out, char32_t cp);

/// The encoding of a sequence of code points.
std::string Encode(std::u32string_view text);

/// Decodes text; each byte that starts no valid sequence becomes U+FFFD.
std::u32string Decode(std::string_view text);

/// Code points in text (each malformed byte counts as one).
std::size_t Count(std::string_view text);

/// True when the whole text is valid UTF-8.
bool IsValid(std::string_view text);

}  // namespace nimbrel::utf8
