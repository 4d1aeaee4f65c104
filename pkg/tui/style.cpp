/*
 * Turns a style into SGR escape codes and wraps text in them. Sequence gathers the parameters and,
 * for 24-bit colours, checks COLORTERM on each call to choose between the exact value and an index
 * from nearest256. Render adds the reset and leaves the text bare when there is nothing to switch
 * on.
 */
#include "pkg/tui/style.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace nimbrel::tui {
namespace {

// Nearest entry of the xterm 256-colour table: the 6x6x6 cube or the grey ramp.
int nearest256(std::uint32_t rgb) {
  int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  // Cube levels are 0, 95, 135, 175, 215 and 255, and the cuts lie about midway: 114 gives level 1
  // (95), 115 gives level 2 (135).
  auto cubeIndex = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  auto cubeValue = [](int i) { return i == 0 ? 0 : 55 + 40 * i; };
  int ci = cubeIndex(r), cj = cubeIndex(g), ck = cubeIndex(b);
  int cr = cubeValue(ci), cg = cubeValue(cj), cb = cubeValue(ck);
  int avg = (r + g + b) / 3;
  int grey = avg > 238 ? 23 : (avg - 3) / 10;
  if (grey < 0) grey = 0;
  int gv = 8 + 10 * grey;
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  // For 0x808080 the cube offers 135 and the ramp 128, so grey wins with 232 + 12 = 244; a tie
  // goes to the cube.
  if (dist(gv, gv, gv) < dist(cr, cg, cb)) return 232 + grey;
  return 16 + 36 * ci + 6 * cj + ck;
}

}  // namespace

bool TrueColorTerminal() {
  const char* ct = std::getenv("COLORTERM");
  return ct != nullptr && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0);
}

std::string Style::Sequence() const {
  std::string params;
  if (bold) params = "1";
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  switch (fg.kind) {
    case Color::Kind::Palette:
      // Bright entries have their own codes: 9 becomes 91.
      add(std::to_string(fg.value < 8 ? 30 + fg.value : 90 + (fg.value - 8)));
      break;
    case Color::Kind::RGB:
      if (TrueColorTerminal()) {
        add(fmt::format("38;2;{};{};{}", (fg.value >> 16) & 0xFF, (fg.value >> 8) & 0xFF, fg.value & 0xFF));
      } else {
        add(fmt::format("38;5;{}", nearest256(fg.value)));
      }
      break;
    case Color::Kind::None:
      break;
  }
  return params.empty() ? std::string() : "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text, bool color) const {
  std::string seq = color ? Sequence() : std::string();
  if (seq.empty() || text.empty()) return std::string(text);
  return seq + std::string(text) + "\x1b[0m";
}

}  // namespace nimbrel::tui
