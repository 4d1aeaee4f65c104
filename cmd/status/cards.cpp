#include "cmd/status/cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/utf8/utf8.h"

namespace nimbrel::cmd {
namespace {

// Frame and bar characters, one code point each.
constexpr std::string_view kTopLeft = "╭";
constexpr std::string_view kTopRight = "╮";
constexpr std::string_view kBottomLeft = "╰";
constexpr std::string_view kBottomRight = "╯";
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kStatusMark = "•";
constexpr std::string_view kCountMark = "⏺";

constexpr int kCardWidth = 39;     // code points per card line
constexpr int kInnerWidth = 37;    // between the side frames
constexpr int kHeaderWidth = 33;   // room for the header text on the top line
constexpr int kStatusBarWidth = 23;
constexpr int kCountBarWidth = 25;  // one wider than the room left: the last mark is always cut
constexpr int kBarStart = 14;       // every bar starts here, after its label

// Bytes of the code point at s[i]; a byte that starts no valid sequence
// counts as one code point, as utf8::Count counts it.
std::size_t pointLength(std::string_view s, std::size_t i) {
  std::size_t n = utf8::SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// Byte length of the first `points` code points of s (all of s when shorter).
std::size_t prefixBytes(std::string_view s, std::size_t points) {
  std::size_t i = 0;
  for (std::size_t p = 0; p < points && i < s.size(); ++p) i += pointLength(s, i);
  return i;
}

std::int64_t countPoints(std::string_view s) { return static_cast<std::int64_t>(utf8::Count(s)); }

void appendRepeated(std::string& out, std::string_view piece, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) out += piece;
}

// The content cut to exactly `width` code points, or padded with blanks.
std::string fitted(std::string_view content, std::int64_t width) {
  std::int64_t n = countPoints(content);
  if (n > width) return std::string(content.substr(0, prefixBytes(content, static_cast<std::size_t>(width))));
  std::string out(content);
  out.append(static_cast<std::size_t>(width - n), ' ');
  return out;
}

std::string sideLine(std::string_view content) {
  std::string line(kVertical);
  line += fitted(content, kInnerWidth);
  line += kVertical;
  return line;
}

std::string bottomLine() {
  std::string line(kBottomLeft);
  appendRepeated(line, kHorizontal, kInnerWidth);
  line += kBottomRight;
  return line;
}

std::string jobsLabel(std::int64_t count) { return fmt::format("Jobs ({:02d}):", count); }
std::string nodesLabel(std::int64_t count) { return fmt::format("Nodes ({:02d}):", count); }

void annotate(std::vector<ColorAnnotation>& out, std::int64_t line, std::int64_t start, std::int64_t end,
              std::string_view color) {
  out.push_back(ColorAnnotation{line, start, end, std::string(color)});
}

// Orders a line's ranges by start with an exchange sort: a range is swapped
// forward only when a later one starts strictly before it, which fixes the
// order of ranges that start at the same position.
void orderByStart(std::vector<const ColorAnnotation*>& anns) {
  for (std::size_t i = 0; i < anns.size(); ++i) {
    for (std::size_t j = i + 1; j < anns.size(); ++j) {
      if (anns[j]->Start < anns[i]->Start) std::swap(anns[i], anns[j]);
    }
  }
}

// Appends one line coloured by its ranges (already ordered by start).
void appendColoredLine(std::string& out, std::string_view line, const std::vector<const ColorAnnotation*>& anns) {
  if (anns.empty()) {
    out += line;
    return;
  }
  const std::int64_t length = countPoints(line);
  // The cursor and the walker only move forward: each range drawn starts at
  // or after the cursor, and ranges behind it are skipped.
  std::int64_t cursor = 0;
  std::size_t cursorByte = 0;
  std::int64_t walkPoint = 0;
  std::size_t walkByte = 0;
  auto byteAt = [&](std::int64_t point) {
    while (walkPoint < point && walkByte < line.size()) {
      walkByte += pointLength(line, walkByte);
      ++walkPoint;
    }
    return walkByte;
  };
  for (const ColorAnnotation* a : anns) {
    std::int64_t start = std::max<std::int64_t>(a->Start, 0);
    std::int64_t end = std::min(a->End, length);
    if (start >= end) continue;
    if (cursor < start) {
      std::size_t b = byteAt(start);
      out.append(line.substr(cursorByte, b - cursorByte));
      cursor = start;
      cursorByte = b;
    }
    if (start < cursor) continue;
    std::size_t endByte = byteAt(end);
    if (!a->Color.empty()) out += a->Color;
    out.append(line.substr(cursorByte, endByte - cursorByte));
    if (!a->Color.empty()) out += cardcolor::kReset;
    cursor = end;
    cursorByte = endByte;
  }
  out.append(line.substr(cursorByte));
}

void appendLine(std::string& out, std::string_view line, const std::vector<ColorAnnotation>& anns,
                std::int64_t lineIndex, bool useColors, std::vector<const ColorAnnotation*>& scratch) {
  if (!useColors) {
    out += line;
    return;
  }
  scratch.clear();
  for (const auto& a : anns) {
    if (a.Line == lineIndex) scratch.push_back(&a);
  }
  orderByStart(scratch);
  appendColoredLine(out, line, scratch);
}

void appendEmptyDashboard(std::string& output) {
  output += kTopLeft;
  appendRepeated(output, kHorizontal, 2);
  output += "[ 0 NONE ]";
  appendRepeated(output, kHorizontal, 25);
  output += kTopRight;
  output += "\r\n";
  output += kVertical;
  output += fmt::format("{:<37}", " No clusters.");
  output += kVertical;
  output += "\r\n";
  output += bottomLine();
  output += "\r\n\r\n";
}

}  // namespace

std::string_view getLabelColor(std::string_view status) {
  if (status == "INUSE") return cardcolor::kCyan;
  if (status == "READY") return cardcolor::kGreen;
  if (status == "PENDING") return cardcolor::kYellow;
  if (status == "DELETED") return cardcolor::kBrightBlack;
  return cardcolor::kWhite;
}

std::string_view getStatusBarColor(std::string_view status) {
  if (status == "INUSE") return cardcolor::kCyan;
  if (status == "READY") return cardcolor::kGreen;
  if (status == "PENDING") return cardcolor::kYellow;
  return cardcolor::kBrightBlack;
}

std::string_view getStatusColor(std::string_view status) {
  if (status == "INUSE") return cardcolor::kCyan;
  if (status == "READY") return cardcolor::kGreen;
  if (status == "PENDING") return cardcolor::kYellow;
  return cardcolor::kWhite;
}

std::string generateBarPlain(std::int64_t percentage, int maxWidth, std::string_view mark, std::string* debug) {
  const std::int64_t width = std::max(maxWidth, 0);
  std::string bar;
  if (percentage <= 0) return std::string(static_cast<std::size_t>(width), ' ');
  // Anything from 100 up fills the bar; clamping first keeps the product in range.
  std::int64_t filled = std::min<std::int64_t>(percentage, 100) * width / 100;
  filled = std::min(filled, width);
  if (filled == 0) filled = 1;
  if (debug != nullptr)
    *debug += fmt::format("[DEBUG] generateBar: {}% of {} chars = {} chars filled\n", percentage, maxWidth, filled);
  bar.reserve(static_cast<std::size_t>(filled) * mark.size() + static_cast<std::size_t>(width));
  appendRepeated(bar, mark, filled);
  bar.append(static_cast<std::size_t>(std::max<std::int64_t>(width - filled, 0)), ' ');
  return bar;
}

std::string generateCountBarPlain(std::int64_t count, int maxWidth, std::string_view mark) {
  const std::int64_t width = std::max(maxWidth, 0);
  if (count <= 0) return std::string(static_cast<std::size_t>(width), ' ');
  std::string bar;
  std::int64_t used = 0;
  if (count > width) {
    std::int64_t marks = std::max<std::int64_t>(width - 3, 1);
    appendRepeated(bar, mark, marks);
    bar += "(+)";
    used = marks + 3;
    if (used > width) return fitted(bar, width);  // too narrow for the overflow sign
  } else {
    appendRepeated(bar, mark, count);
    used = count;
  }
  bar.append(static_cast<std::size_t>(width - used), ' ');
  return bar;
}

std::vector<std::string> GeneratePlainCard(const StatusCardData& card, std::string* debug) {
  std::vector<std::string> lines;
  lines.reserve(5);

  std::string header = fmt::format("{}/{} {}", card.ID, card.ShortName, card.Status);
  std::int64_t headerLength = countPoints(header);
  if (headerLength > kHeaderWidth) {
    header.resize(prefixBytes(header, kHeaderWidth - 3));
    header += "...";
    headerLength = kHeaderWidth;
  }
  std::string top(kTopLeft);
  appendRepeated(top, kHorizontal, 2);
  top += ' ';
  top += header;
  top += ' ';
  appendRepeated(top, kHorizontal, std::max<std::int64_t>(kHeaderWidth - headerLength, 0));
  top += kTopRight;
  lines.push_back(std::move(top));

  lines.push_back(sideLine("     Status: " + generateBarPlain(card.StatusProgress, kStatusBarWidth, kStatusMark, debug)));
  lines.push_back(sideLine("  " + jobsLabel(card.JobCount) + " " +
                           generateCountBarPlain(card.JobCount, kCountBarWidth, kCountMark)));
  lines.push_back(sideLine(" " + nodesLabel(card.NumNodes) + " " +
                           generateCountBarPlain(card.NumNodes, kCountBarWidth, kCountMark)));
  lines.push_back(bottomLine());
  return lines;
}

std::vector<ColorAnnotation> GenerateCardColorAnnotations(const StatusCardData& card,
                                                          const std::vector<std::string>& lines) {
  const std::string_view frame = getLabelColor(card.Status);
  std::vector<ColorAnnotation> out;
  out.reserve(20);

  // Top line: positions follow the full header, even when the line cut it;
  // rendering clips the ranges to the line.
  const std::int64_t i = countPoints(card.ID);
  const std::int64_t n = countPoints(card.ShortName);
  const std::int64_t s = countPoints(card.Status);
  const std::int64_t topLength = lines.empty() ? 0 : countPoints(lines[0]);
  annotate(out, 0, 0, 4, frame);
  annotate(out, 0, 4, 4 + i, cardcolor::kYellow);
  annotate(out, 0, 4 + i, 5 + i, frame);
  annotate(out, 0, 5 + i, 5 + i + n, cardcolor::kWhite);
  annotate(out, 0, 5 + i + n, 6 + i + n, frame);
  annotate(out, 0, 6 + i + n, 6 + i + n + s, getStatusColor(card.Status));
  annotate(out, 0, 6 + i + n + s, 7 + i + n + s, frame);
  annotate(out, 0, 7 + i + n + s, topLength, frame);

  // Status line: the bar's colour range is not capped like the bar itself, so
  // a progress above 100 colours the blank after the bar and then the frame.
  annotate(out, 1, 6, 13, frame);
  const std::int64_t progress = std::min<std::int64_t>(card.StatusProgress, 1000);  // past the line either way
  const std::int64_t L = progress * kStatusBarWidth / 100;
  if (L > 0) {
    if (card.StatusProgress >= 100) {
      annotate(out, 1, kBarStart, kBarStart + L, getStatusBarColor(card.Status));
    } else if (L == 1) {
      annotate(out, 1, kBarStart, kBarStart + 1, cardcolor::kBrightBlue);
    } else {
      annotate(out, 1, kBarStart, kBarStart - 1 + L, getStatusBarColor(card.Status));
      annotate(out, 1, kBarStart - 1 + L, kBarStart + L, cardcolor::kBrightBlue);
    }
  }
  annotate(out, 1, 0, 1, frame);
  annotate(out, 1, kCardWidth - 1, kCardWidth, frame);

  auto countLine = [&](std::int64_t line, std::int64_t labelStart, std::int64_t labelLength, std::int64_t count) {
    annotate(out, line, labelStart, labelStart + labelLength, frame);
    if (count > 0) {
      std::int64_t m = count <= kCountBarWidth ? count : kCountBarWidth - 3;
      std::int64_t start = labelStart + labelLength + 1;
      annotate(out, line, start, start + m, cardcolor::kBrightBlack);
    }
    annotate(out, line, 0, 1, frame);
    annotate(out, line, kCardWidth - 1, kCardWidth, frame);
  };
  countLine(2, 3, countPoints(jobsLabel(card.JobCount)), card.JobCount);
  countLine(3, 2, countPoints(nodesLabel(card.NumNodes)), card.NumNodes);

  annotate(out, 4, 0, lines.size() > 4 ? countPoints(lines[4]) : 0, frame);
  return out;
}

std::string renderContent(const CardContent& content, bool useColors) {
  std::string out;
  std::vector<const ColorAnnotation*> scratch;
  for (std::size_t k = 0; k < content.Lines.size(); ++k) {
    if (k > 0) out += "\r\n";
    appendLine(out, content.Lines[k], content.Annotations, static_cast<std::int64_t>(k), useColors, scratch);
  }
  return out;
}

void RenderCardsToString(std::string& output, const std::vector<StatusCardData>& cards, bool colorOption,
                         int terminalWidth, std::string* debug) {
  if (cards.empty()) {
    appendEmptyDashboard(output);
    return;
  }
  const std::size_t perRow = static_cast<std::size_t>(std::max(terminalWidth / (kCardWidth + 1), 1));
  std::vector<CardContent> row;
  std::vector<const ColorAnnotation*> scratch;
  for (std::size_t first = 0; first < cards.size(); first += perRow) {
    if (first > 0) output += "\r\n";
    const std::size_t last = std::min(first + perRow, cards.size());
    row.clear();
    for (std::size_t c = first; c < last; ++c) {
      CardContent content;
      content.Lines = GeneratePlainCard(cards[c], debug);
      if (colorOption) content.Annotations = GenerateCardColorAnnotations(cards[c], content.Lines);
      row.push_back(std::move(content));
    }
    for (std::int64_t line = 0; line < 5; ++line) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) output += ' ';
        appendLine(output, row[c].Lines[static_cast<std::size_t>(line)], row[c].Annotations, line, colorOption,
                   scratch);
      }
      output += "\r\n";
    }
  }
}

}  // namespace nimbrel::cmd
