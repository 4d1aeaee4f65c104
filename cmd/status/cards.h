#pragma once
// The cluster cards of the status dashboard: each cluster as a five-line
// box-drawn card, several side by side, optionally coloured with ANSI
// sequences. A renderer into a string: no terminal, no network.
//
// Two layers: the plain layer builds each card's five lines, the colour layer
// lists coloured ranges of those lines (ColorAnnotation); rendering merges
// them. Widths and positions count code points, not bytes or terminal cells.
// Every line of the dashboard ends with "\r\n", so it draws correctly on a
// terminal whose output processing is off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cmd {

/// One card.
struct StatusCardData {
  std::string ID;         ///< cluster identifier as text
  std::string ShortName;  ///< "None" when the cluster has none
  std::string Status;     ///< upper case: INUSE, READY, PENDING, DELETED or any other word
  std::int64_t StatusProgress = 0;   ///< percent, drawn as the status bar; any value is accepted
  std::int64_t JobCount = 0;         ///< jobs of the cluster
  std::int64_t JobCountPercent = 0;  ///< JobCount relative to the busiest card (not drawn)
  std::int64_t NumNodes = 0;
  std::string StateLabel;  ///< the status as the server wrote it (not drawn)
  std::string RawID;         ///< the id's text as the server wrote it (not drawn)
  std::string RawShortName;  ///< the short name as the server wrote it, "" when none (not drawn)
};

/// A coloured range [Start, End) of code points on line `Line`; an empty
/// Color means no colour.
struct ColorAnnotation {
  std::int64_t Line = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string Color;
};

/// A card ready to render.
struct CardContent {
  std::vector<std::string> Lines;
  std::vector<ColorAnnotation> Annotations;
};

namespace cardcolor {
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kWhite = "\x1b[37m";
inline constexpr std::string_view kBrightBlack = "\x1b[90m";
inline constexpr std::string_view kBrightBlue = "\x1b[94m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace cardcolor

/// Appends the whole dashboard for `cards` (in display order) to `output`:
/// rows of width / 40 cards (at least one), an empty line between rows; a
/// "No clusters." card when there are none. `debug`, when given, receives a
/// trace line per drawn bar.
void RenderCardsToString(std::string& output, const std::vector<StatusCardData>& cards, bool colorOption,
                         int terminalWidth = 80, std::string* debug = nullptr);

/// The five plain lines of one card, each 39 code points wide.
std::vector<std::string> GeneratePlainCard(const StatusCardData& card, std::string* debug = nullptr);

/// The coloured ranges of one card; `lines` are GeneratePlainCard's lines for it.
std::vector<ColorAnnotation> GenerateCardColorAnnotations(const StatusCardData& card,
                                                          const std::vector<std::string>& lines);

/// The text of a content: its lines joined with "\r\n", coloured by its
/// annotations when `useColors` (ranges are clipped to the line; a range that
/// overlaps one already drawn is skipped).
std::string renderContent(const CardContent& content, bool useColors);

/// A bar of exactly `maxWidth` code points: percentage × maxWidth / 100 marks
/// (capped at maxWidth, at least one for any positive percentage), then blanks.
std::string generateBarPlain(std::int64_t percentage, int maxWidth, std::string_view mark,
                             std::string* debug = nullptr);
/// A bar of exactly `maxWidth` code points (maxWidth at least 4): `count`
/// marks, or maxWidth − 3 marks and "(+)" when the count does not fit.
std::string generateCountBarPlain(std::int64_t count, int maxWidth, std::string_view mark);

/// Colour of the frame and labels for a status.
std::string_view getLabelColor(std::string_view status);
/// Colour of the status bar for a status.
std::string_view getStatusBarColor(std::string_view status);
/// Colour of the status word for a status.
std::string_view getStatusColor(std::string_view status);

}  // namespace nimbrel::cmd
