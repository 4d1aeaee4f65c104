#pragma once
// ANSI text styles: bold and a foreground colour, written as SGR sequences
// only when colour is on.

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::tui {

/// A foreground colour: one of the 16 palette entries, or a 24-bit value.
struct Color {
  enum class Kind { None, Palette, RGB };
  Kind kind = Kind::None;
  std::uint32_t value = 0;  ///< palette index 0-15, or 0xRRGGBB

  static Color Palette(int index) { return {Kind::Palette, static_cast<std::uint32_t>(index)}; }
  static Color RGB(std::uint32_t rgb) { return {Kind::RGB, rgb}; }
};

struct Style {
  bool bold = false;
  Color fg = {};

  /// `text` wrapped in this style's SGR sequence and a reset; `text` as it is
  /// when `color` is false or the style sets nothing.
  std::string Render(std::string_view text, bool color) const;
  /// The SGR sequence that turns the style on ("" when it sets nothing).
  std::string Sequence() const;
};

/// True when the terminal announces 24-bit colour (COLORTERM truecolor or 24bit);
/// otherwise RGB colours are drawn with the nearest of the 256 indexed colours.
bool TrueColorTerminal();

}  // namespace nimbrel::tui
