/*
 * Lays out cells as they are added and turns them into text only on request. SetHeader and Append
 * pass each cell through layoutCell, which escapes, breaks and measures it and widens the column's
 * entry in widths_. String then picks the renderer for the style, which pads the stored lines to
 * those widths. Rendering waits for the whole table because a late row can still widen a column;
 * it changes no state, so it can be repeated.
 */
#include "pkg/table/table.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "lib/strutil/strutil.h"
#include "lib/utf8/utf8.h"

namespace nimbrel::table {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trimBlanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Splits at every separator, keeping empty pieces ("a,,b" -> a, "", b).
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Unicode upper-casing through the C library's UTF-8 locale, whatever locale
// the process runs in; ASCII only when that locale is missing.
std::string toUpper(std::string_view s) {
  // Created once, on the first call, and kept for the life of the process. newlocale returns a
  // zero handle on failure, which the loop below tests.
  static locale_t unicodeLocale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    bool valid = false;
    char32_t cp = utf8::Next(s, i, valid);
    if (!valid) {
      // A broken byte is copied as it came, so bad input survives instead of being replaced.
      out.push_back(s[at]);
    } else if (cp < 0x80) {
      out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp));
    } else if (unicodeLocale != static_cast<locale_t>(0)) {
      utf8::Append(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicodeLocale)));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

void appendPadded(std::string& out, std::string_view text, std::size_t width, char align) {
  std::size_t w = DisplayWidth(text);
  // The widths are unsigned: without this test a text wider than the column would wrap round to a
  // huge gap.
  std::size_t gap = width > w ? width - w : 0;
  // Halving rounds down, so a centred gap of 5 puts 2 blanks on the left and 3 on the right.
  std::size_t left = align == 'r' ? gap : align == 'c' ? gap / 2 : 0;
  out.append(left, ' ');
  out.append(text);
  out.append(gap - left, ' ');
}

// Drops the padding of the line that began at lineStart. The bound keeps the scan inside the
// buffer when the very first line is all blanks; such a line shrinks to a bare '\n'.
void endLine(std::string& out, std::size_t lineStart) {
  std::size_t end = out.size();
  while (end > lineStart && out[end - 1] == ' ') --end;
  out.resize(end);
  out.push_back('\n');
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) { return utf8::Count(text); }

bool LooksNumeric(std::string_view text) {
  std::string_view s = trimBlanks(text);
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t start = i;
  while (digit(i)) ++i;
  std::size_t lead = i - start;
  // At least one digit must come before any '.' or ',', so ".5", "-" and the empty text are not
  // numbers.
  if (lead == 0) return false;
  if (i < s.size() && s[i] == ',') {
    // The group before the first comma has one to three digits: "1234,567" is refused.
    if (lead > 3) return false;
    while (i < s.size() && s[i] == ',') {
      if (!(digit(i + 1) && digit(i + 2) && digit(i + 3))) return false;
      // Skips the comma and its three digits. In "1,2345" this lands on the 5, and the digit test
      // after the loop refuses the text.
      i += 4;
    }
    if (digit(i)) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Anything left over, as in "42 GB", makes the text not a number.
  return i == s.size();
}

std::string FormatHeader(std::string_view text) {
  std::string s(text);
  auto numOrSpace = [](char c) { return (c >= '0' && c <= '9') || c == ' '; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      s[i] = ' ';
    } else if (s[i] == '.') {
      // A dot inside a number (0.5) stays; one that joins words goes.
      bool wordBefore = i != 0 && !numOrSpace(text[i - 1]);
      // Neighbours are read from `text` because `s` may already have its '_' replaced. In "a_.5"
      // the '_' still counts as part of a word, so the dot goes; in "v1.2" both neighbours are
      // digits and it stays.
      bool wordAfter = i + 1 != s.size() && !numOrSpace(text[i + 1]);
      if (wordBefore || wordAfter) s[i] = ' ';
    }
  }
  std::string_view trimmed = trimBlanks(s);
  if (trimmed.empty() && !text.empty()) return " ";
  return toUpper(trimmed);
}

std::vector<std::string> WrapWords(std::string_view text, std::size_t limit) {
  // splitAll returns at least one piece, so n is never 0 and empty text yields one empty line. A
  // run of blanks gives empty words, which keep the run's length when they share a line.
  std::vector<std::string_view> words = splitAll(text, ' ');
  const std::size_t n = words.size();
  std::vector<std::int64_t> prefix(n + 1, 0);  // widths of words[0..k)
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t w = DisplayWidth(words[k]);
    // Raising the limit to the widest word guarantees that a line of one word fits, so the search
    // below finds a layout for every start.
    limit = std::max(limit, w);
    prefix[k + 1] = prefix[k] + static_cast<std::int64_t>(w);
  }
  // Width of the line holding words[i..j].
  auto lineWidth = [&](std::size_t i, std::size_t j) {
    return prefix[j + 1] - prefix[i] + static_cast<std::int64_t>(j - i);
  };
  const auto lim = static_cast<std::int64_t>(limit);
  constexpr std::int64_t kOverlongPenalty = 100000;
  constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::max();

  // cost[i]: least sum of squared slack for laying out words[i..]; the last
  // line is free. next[i]: where the line starting at word i ends.
  std::vector<std::int64_t> cost(n, kUnset);
  std::vector<std::size_t> next(n, n);
  // Runs backwards because cost[i] builds on cost[j] for later words. With limit 6, "aaa bb cc
  // ddddd" gets costs 10, 1, 16, 0: breaking after "aaa" costs 9 + 1, while filling the first line
  // with "aaa bb" leaves "cc" alone and costs 0 + 16. The lines are "aaa", "bb cc", "ddddd".
  for (std::size_t i = n; i-- > 0;) {
    if (lineWidth(i, n - 1) <= lim) {
      cost[i] = 0;
      next[i] = n;
      continue;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      std::int64_t width = lineWidth(i, j - 1);
      std::int64_t d = lim - width;
      // Past the limit the slack only grows: once it alone costs more than
      // the best layout so far, no longer line can win.
      if (width > lim && d * d >= cost[i]) break;
      std::int64_t c = d * d + cost[j];
      if (width > lim) c += kOverlongPenalty;
      if (c < cost[i]) {
        cost[i] = c;
        next[i] = j;
      }
    }
  }
  std::vector<std::string> lines;
  // next[i] is greater than i for every word, so this walk moves forward and ends at n.
  for (std::size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (std::size_t k = i; k < next[i]; ++k) {
      if (k != i) line.push_back(' ');
      line.append(words[k]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Only a pointer to the stream is kept, so the stream must outlive the last Render.
Writer::Writer(Options options, std::ostream* out) : options_(options), out_(out) {
  // layoutCell looks at the wrap flag and not at the style, so the flag has to be cleared here.
  if (options_.style == Style::Plain) options_.wrap = false;
}

Writer::Cell Writer::layoutCell(std::string_view cellText, std::size_t column, bool header) {
  // Cells hold server data: control characters are shown escaped, so a name
  // cannot move the cursor or retitle the terminal; '\n' stays a line break.
  const std::string text = strutil::EscapeControls(cellText, "\n");
  std::vector<std::string_view> raw = splitAll(text, '\n');
  Cell lines;
  std::size_t width = 0;
  if (options_.wrap) {
    for (std::string_view line : raw) width = std::max(width, DisplayWidth(line));
    // The limit comes from the cell's own lines: "ab\ncdef" is re-flowed at 4 and breaks into the
    // same two lines again.
    width = std::min(width, options_.wrapWidth);
    std::string paragraph;
    paragraph.reserve(text.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (k != 0) paragraph.push_back(' ');
      paragraph.append(raw[k]);
    }
    lines = WrapWords(paragraph, width);
  } else {
    // `raw` holds views into the local `text`, so the lines are copied into strings that outlive
    // this call.
    lines.assign(raw.begin(), raw.end());
  }
  if (header) {
    // Formatting follows wrapping, so "created_at" is still one word when lines are broken and
    // cannot be split at its '_'.
    for (std::string& line : lines) line = FormatHeader(line);
  }
  // Measured after formatting, which can change a line's length. With wrapping on, `width` starts
  // at the wrap limit, so the column keeps that width even if the broken lines are shorter.
  for (const std::string& line : lines) width = std::max(width, DisplayWidth(line));
  // widths_ grows to the longest row or header seen, and its size is the column count the
  // renderers use.
  if (widths_.size() <= column) widths_.resize(column + 1, 0);
  widths_[column] = std::max(widths_[column], width);
  return lines;
}

void Writer::SetHeader(std::vector<std::string> cells) {
  header_.clear();
  for (std::size_t c = 0; c < cells.size(); ++c) header_.push_back(layoutCell(cells[c], c, true));
}

void Writer::Append(std::vector<std::string> row) {
  std::vector<Cell> cells;
  cells.reserve(row.size());
  for (std::size_t c = 0; c < row.size(); ++c) cells.push_back(layoutCell(row[c], c, false));
  rows_.push_back(std::move(cells));
}

std::string Writer::String() const {
  std::string out;
  if (options_.style == Style::Plain) {
    renderPlain(out);
  } else {
    renderBordered(out);
  }
  return out;
}

void Writer::Render() const {
  if (out_ != nullptr) *out_ << String();
}

namespace {

std::size_t heightOf(const std::vector<std::vector<std::string>>& cells) {
  std::size_t h = 0;
  for (const auto& cell : cells) h = std::max(h, cell.size());
  return h;
}

// Gives an empty line for a missing cell or one shorter than its row. The empty string is static
// because a reference to it is returned.
const std::string& lineOf(const std::vector<std::vector<std::string>>& cells, std::size_t column,
                          std::size_t line) {
  static const std::string kEmpty;
  if (column >= cells.size() || line >= cells[column].size()) return kEmpty;
  return cells[column][line];
}

}  // namespace

void Writer::renderBordered(std::string& out) const {
  const std::size_t columns = widths_.size();
  // Rows appended without cells leave no columns but still count as rows; each one prints as a
  // bare newline.
  if (columns == 0 && rows_.empty()) return;
  std::size_t fullWidth = columns + 1;  // two border places and the separators
  // Each column adds its two padding blanks. Widths 3, 8 and 5 give 4 + 5 + 10 + 7 = 26, the
  // length of the rule under the header.
  for (std::size_t w : widths_) fullWidth += w + 2;
  out.reserve((rows_.size() + 3) * (fullWidth + 1));

  auto emit = [&](const std::vector<Cell>& cells, bool header) {
    // At least one line is written, so a row with no cells still takes its place in the output.
    std::size_t height = std::max<std::size_t>(heightOf(cells), 1);
    for (std::size_t line = 0; line < height; ++line) {
      std::size_t start = out.size();
      out.push_back(' ');
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string& text = lineOf(cells, c, line);
        out.push_back(' ');
        char align = header ? 'c' : LooksNumeric(text) ? 'r' : 'l';
        appendPadded(out, text, widths_[c], align);
        out.push_back(' ');
        out.push_back(c + 1 == columns ? ' ' : '|');
      }
      endLine(out, start);
    }
  };
  if (!header_.empty()) {
    emit(header_, true);
    out.append(fullWidth, '-');
    out.push_back('\n');
  }
  for (const auto& row : rows_) emit(row, false);
}

// Builds lines as the bordered form does, but the columns are joined by two blanks alone. Padding
// after the last column is removed again by endLine.
void Writer::renderPlain(std::string& out) const {
  const std::size_t columns = widths_.size();
  if (columns == 0 && rows_.empty()) return;
  auto emit = [&](const std::vector<Cell>& cells) {
    std::size_t height = std::max<std::size_t>(heightOf(cells), 1);
    for (std::size_t line = 0; line < height; ++line) {
      std::size_t start = out.size();
      for (std::size_t c = 0; c < columns; ++c) {
        if (c != 0) out.append("  ");
        appendPadded(out, lineOf(cells, c, line), widths_[c], 'l');
      }
      endLine(out, start);
    }
  };
  if (!header_.empty()) emit(header_);
  for (const auto& row : rows_) emit(row);
}

Writer New(std::ostream& out) { return Writer(Options{.style = Style::Plain, .wrap = false}, &out); }

Writer NewBordered(std::ostream& out, bool wrap) {
  return Writer(Options{.style = Style::Bordered, .wrap = wrap}, &out);
}

}  // namespace nimbrel::table
