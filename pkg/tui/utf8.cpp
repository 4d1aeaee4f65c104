/*
 * Measures text in terminal columns by looking code points up in two tables of inclusive ranges.
 * RuneWidth tries the zero-width table, then the wide one, and falls back to 1; both DisplayWidth
 * overloads add up its answers, the UTF-8 one after decoding. The lookup is a binary search, so
 * each table must stay sorted by first value with no overlaps.
 */
#include "pkg/tui/utf8.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/utf8/utf8.h"

namespace nimbrel::tui {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Combining and zero-width code points (the common blocks; enough for text typed
// at a prompt or printed in a log line).
constexpr std::array kZeroWidth = {
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489},   Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31},   Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF},   Range{0x200B, 0x200F}, Range{0x2028, 0x202E},
    Range{0x2060, 0x2064}, Range{0x20D0, 0x20FF},   Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F},
    Range{0xFEFF, 0xFEFF}, Range{0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth ranges, and the emoji blocks terminals draw wide.
constexpr std::array kWide = {
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x16FE4},
    Range{0x17000, 0x18CFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F64F},
    Range{0x1F680, 0x1F6FF}, Range{0x1F7E0, 0x1F7EB}, Range{0x1F900, 0x1F9FF}, Range{0x1FA70, 0x1FAFF},
    Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Finds the last range that starts at or before `cp` and checks its end. For U+4E2D in kWide,
// upper_bound lands on the range from 0xA000, and the one before it, 0x4E00 to 0x9FFF, holds the
// value. For U+303F the candidate ends at 0x303E, so the answer is no.
template <std::size_t N>
bool inRanges(const std::array<Range, N>& ranges, char32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // When the first range already starts above `cp`, there is no earlier one to step back to.
  return it != ranges.begin() && cp <= std::prev(it)->second;
}

}  // namespace

int RuneWidth(char32_t cp) {
  if (cp == 0) return 0;
  // Both tables start at 0x300 or later, so this skips two searches for plain Latin text.
  if (cp < 0x300) return 1;
  if (inRanges(kZeroWidth, cp)) return 0;
  if (inRanges(kWide, cp)) return 2;
  return 1;
}

int DisplayWidth(std::u32string_view text) {
  int w = 0;
  // Each code point counts alone: "e" with U+0301 gives 1 + 0, and two wide emoji joined by U+200D
  // give 2 + 0 + 2.
  for (char32_t cp : text) w += RuneWidth(cp);
  return w;
}

int DisplayWidth(std::string_view text) { return DisplayWidth(utf8::Decode(text)); }

}  // namespace nimbrel::tui
