// Carriage returns inside a log line worked out as a terminal would show
// them, and the display mode that prints the result after its own prefix.

#include "pkg/richstreamer/overprint.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/richstreamer.h"

namespace nimbrel::richstreamer {
namespace {

// Runs Overprint on one line at a time and compares the complete string, escape sequences
// included, so a stray or misplaced sequence fails as surely as a wrong letter.
TEST(Overprint, ShowsWhatATerminalShowsForTheLine) {
  struct Case {
    std::string name, line, want;
  };
  // Each want is what is left after later text is laid over earlier columns. In the second case "
  // 42%|##" fills 7 columns, so it covers "Downloa" and "ding weights" stays. In the tab case b
  // sits at column 8, so "xy" is followed by six blanks. For "\x1b[1K" the cursor stands at column
  // 2 after "xy", and columns 0 to 2 are blanked, the cursor's own included, which leaves three
  // blanks and "def".
  const std::vector<Case> cases = {
      {"tqdm bar: its last state", "\r  0%|   | 0/10\r 50%|##  | 5/10\r100%|####| 10/10", "100%|####| 10/10"},
      {"text then a shorter bar: the text's tail stays", "Downloading weights\r 42%|##",
       " 42%|##ding weights"},
      {"bar longer than the text before it", "Loading\r[##########] 100%", "[##########] 100%"},
      {"trailing carriage return changes nothing", "50%\r100%\r", "100%"},
      {"only a trailing carriage return", "done\r", "done"},
      {"no carriage return: unchanged", "epoch 1/3 loss=0.52 \x1b[1mbold\x1b[0m",
       "epoch 1/3 loss=0.52 \x1b[1mbold\x1b[0m"},
      {"multi-byte characters count as one column each", "naïve café\rÉté", "Étéve café"},
      {"wide characters take two columns", "日本語テキスト\rab", "ab本語テキスト"},
      {"half of a wide character overwritten blanks the other half", "日本語\rx", "x 本語"},
      {"a wide character over two narrow ones", "abc\r日", "日c"},
      {"a combining mark stays with its character", "e\u0301tude\rE", "Etude"},
      {"a byte that is not UTF-8 takes one column",
       "\xff\xfe"
       "ab\rX",
       "X\xfe"
       "ab"},
      {"erase to the end of the line", "downloading\r\x1b[Kdone", "done"},
      {"erase the whole line", "abcdef\rxy\x1b[2K", "  "},
      {"erase to the cursor", "abcdef\rxy\x1b[1K", "   def"},
      {"colours stay before the text they colour", "\x1b[32m 50%\x1b[0m\rdownload \x1b[32m100%\x1b[0m",
       "download \x1b[32m100%\x1b[0m\x1b[0m"},
      {"an escape sequence at the end of a short part goes before the old tail", "abcdef\r\x1b[1mXY\x1b[0m",
       "\x1b[1mXY\x1b[0mcdef"},
      {"a tab moves without writing", "a\tb\rxy", "xy      b"},
      {"backspace steps back one column", "working |\b/\b-", "working -"},
      {"an unfinished escape sequence at the end is kept", "50%\r100%\x1b[", "100%\x1b["},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Overprint(c.line), c.want) << c.name;
}

// Checks a single property instead of exact text: whatever the input, no carriage return may
// survive, because one in the result would move the cursor back over the prefix that the display
// prints first.
TEST(Overprint, OutputHoldsNoCarriageReturnWhateverTheInput) {
  // Carriage returns hidden inside escape sequences of every kind still end
  // the sequence and act as carriage returns.
  const std::vector<std::string> lines = {
      "\x1b]8;;http://x\rlink\x1b]8;;\x07\rZ",
      "\x1b[12\r34m",
      "\x1bP\r\x1b\\",
      "\x1b\r",
      std::string(300, '\r'),
  };
  for (const auto& line : lines) {
    const std::string out = Overprint(line);
    EXPECT_EQ(out.find('\r'), std::string::npos) << ::testing::PrintToString(out);
  }
}

// The length counts the space after each tag, so it is the offset at which the message itself
// begins.
TEST(SourceTagLength, FindsThePlatformsTagsOnly) {
  struct Case {
    std::string line;
    std::size_t want;
  };
  // In the second case "Job 77: " gives 8 and "(task, pid=4121) " gives 17, together 25. The zero
  // cases each break one part of the form: no digits, no space after the colon, no comma, an empty
  // pid, a bracket inside the name, or a tag that is not at the start.
  const std::vector<Case> cases = {
      {"Job 4: \r50%", 7},
      {"Job 77: (task, pid=4121) epoch", 25},
      {"(task, pid=4121) epoch", 17},
      {"Job x: 50%", 0},
      {"Jobs 4: 50%", 0},
      {"Job 4:50%", 0},
      {"(task pid=1) 50%", 0},
      {"(task, pid=) 50%", 0},
      {"(a(b), pid=1) 50%", 0},
      {"50% Job 4: ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceTagLength(c.line), c.want) << c.line;
}

// Removes every bar redraw ("\r" + bar + "\x1b[K"), leaving the printed lines.
std::string withoutBars(std::string s) {
  // The blank, the digits and the percent sign before the erase sequence are all required, so the
  // bare "\r\x1b[K" that opens each printed line is not taken for a bar and stays in the text to
  // compare.
  static const RE2 re("\r(?:\xe2\x96\x88|\xe2\x96\x91)* +[0-9]+%\x1b\\[K");
  RE2::GlobalReplace(&s, re, "");
  return s;
}

// Lines of a job that draws progress bars, as the stream delivers them.
const std::string kBarsBody =
    "\r  0%|   | 0/10\r 50%|##  | 5/10\r100%|####| 10/10\n"
    "INFO: fetching\r\x1b[KINFO: fetched 3 files\n"
    "Job 4: \r 50%|##  |\r100%|####|\r\n"
    "Job 4: (task, pid=7) step 1\rstep 2\n"
    "ERROR: retrying\r\r\n"
    "plain line\n";

// The source tag is set aside before the returns are worked out: in "Job 4: (task, pid=7) step
// 1\rstep 2" only "step 1" is overwritten. The INFO and ERROR markers are chosen from the text
// that remains.
TEST(DisplayStream, CarriageReturnsInALogLineShowTheLastStateAfterThePrefix) {
  iostreams::TestStreams ts;
  ts.io.OutTTY = true;
  setenv("COLUMNS", "100", 1);
  std::istringstream in(kBarsBody);
  auto result = StreamRealtime(ts.io, in, {});
  // Cleared before the ASSERT, which leaves the test on failure and would otherwise leave COLUMNS
  // set for later tests in the process.
  unsetenv("COLUMNS");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(withoutBars(ts.out.str()),
            "\r\x1b[K100%|####| 10/10\n"
            "\r\x1b[KI  fetched 3 files\n"
            "\r\x1b[KJob 4: 100%|####|\n"
            "\r\x1b[KJob 4: (task, pid=7) step 2\n"
            "\r\x1b[K! ERROR: retrying\n"
            "\r\x1b[Kplain line\n"
            "\n");
}

// Same body as the display test, with OutTTY left alone. Only returns inside a line survive; those
// at its start or end go, and the INFO marker replaces just the first "INFO: " of the line.
TEST(PlainStream, CarriageReturnsInALogLineAreWrittenAsTheyCame) {
  iostreams::TestStreams ts;
  std::istringstream in(kBarsBody);
  ASSERT_TRUE(StreamRealtime(ts.io, in, {}).has_value());
  EXPECT_EQ(ts.out.str(),
            "0%|   | 0/10\r 50%|##  | 5/10\r100%|####| 10/10\n"
            "I  fetching\r\x1b[KINFO: fetched 3 files\n"
            "Job 4: \r 50%|##  |\r100%|####|\n"
            "Job 4: (task, pid=7) step 1\rstep 2\n"
            "! ERROR: retrying\n"
            "plain line\n");
}

}  // namespace
}  // namespace nimbrel::richstreamer
