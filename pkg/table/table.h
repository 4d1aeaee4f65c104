#pragma once
// Text tables for the terminal, rendered to a string so callers and tests see
// exactly what is printed. Widths count Unicode code points of UTF-8 text.
//
// Two looks, both in the manner of the usual Go table writers:
//
// Bordered (cluster list, job list, billing, cli info):
//
//     ID  |   NAME   | NODES
//   --------------------------
//      17 | alpha    |     2
//     123 | beta gpu |    10
//
//   - no outer border: the border's place is a blank, so every line starts
//     with two blanks (border blank + cell padding);
//   - one blank of padding on each side of a cell and "|" between columns, so
//     cells are separated by " | ";
//   - a rule of '-' under the header, across the full width; where it meets a
//     column separator it reads "---" (not "-+-"), so the rule is unbroken;
//   - no rules between rows and none at the bottom;
//   - header cells formatted (see FormatHeader) and centred (an odd gap puts the extra blank
//     on the right);
//   - a cell line that looks like a number (-1,234.5 / 42 / 0.75) is
//     right-aligned, anything else left-aligned; each line of a multi-line
//     cell is judged on its own;
//   - with wrapping on (the default), cell text is re-flowed into one
//     paragraph and broken at blanks into lines no wider than min(width of
//     its widest line, 30), choosing the breaks that leave the least ragged
//     right edge; a single word wider than that is never split, and widens
//     the lines of its cell. With wrapping off, a cell keeps its own '\n'
//     line breaks and nothing else.
//
// Plain (store commands, `New`):
//
//   NAME  URL             GLOBAL
//   data  s3://bucket/in  true
//
//   - cells left-aligned and padded to the column width, columns joined by
//     two blanks, no padding around cells, no rules or borders;
//   - header formatted as above but left-aligned;
//   - no wrapping; a multi-line cell takes as many lines as it has, the other
//     cells of its row staying blank on the extra lines.
//
// In both looks every line ends in '\n' and trailing blanks are dropped, so
// output can be compared and piped without invisible padding. A table with
// neither header nor rows renders as the empty string; rows without a header
// get no rule. Rows shorter than the widest row or the header are padded with
// empty cells.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::table {

enum class Style { Bordered, Plain };

struct Options {
  Style style = Style::Bordered;
  /// Bordered only: re-flow and wrap cell text (see above).
  bool wrap = true;
  /// Widest a wrapped line is made unless one word is wider.
  std::size_t wrapWidth = 30;
};

/// Collects a header and rows, then renders them in one pass.
class Writer {
 public:
  explicit Writer(Options options = {}, std::ostream* out = nullptr);

  void SetHeader(std::vector<std::string> cells);
  void Append(std::vector<std::string> row);

  /// The whole table as text.
  std::string String() const;
  /// Writes String() to the output given at construction (nothing without one).
  void Render() const;

  std::size_t RowCount() const { return rows_.size(); }

 private:
  using Cell = std::vector<std::string>;  // the cell's output lines
  Cell layoutCell(std::string_view text, std::size_t column, bool header);
  void renderBordered(std::string& out) const;
  void renderPlain(std::string& out) const;

  Options options_;
  std::ostream* out_;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
  std::vector<std::size_t> widths_;  // per column, in code points
};

/// The plain table of the store commands, printing to `out` on Render().
Writer New(std::ostream& out);
/// The bordered table of the listings, printing to `out` on Render().
Writer NewBordered(std::ostream& out, bool wrap = true);

/// Code points in UTF-8 text (a stray byte of broken UTF-8 counts as one).
std::size_t DisplayWidth(std::string_view text);
/// True when the text, blanks trimmed, reads as a decimal number: optional
/// '-', digits (optionally grouped by ',' in threes), optional '.' fraction.
bool LooksNumeric(std::string_view text);
/// Header text as shown: '_' becomes a blank, so does a '.' next to anything
/// but a digit or a blank (a dot inside 0.5 stays); the result is trimmed and
/// upper-cased (a single blank stays when only blanks were left).
std::string FormatHeader(std::string_view text);
/// Breaks text at single blanks into lines of at most `limit` code points
/// (more when one word is longer), minimising the raggedness of the lines.
std::vector<std::string> WrapWords(std::string_view text, std::size_t limit);

}  // namespace nimbrel::table
