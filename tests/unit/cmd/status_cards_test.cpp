// The status cards: the plain layer, the colour layer and how the dashboard
// lays cards out, compared byte for byte.

#include "cmd/status/cards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf8/utf8.h"

namespace nimbrel::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string C = "\x1b[36m";  // cyan
const std::string G = "\x1b[32m";  // green
const std::string Y = "\x1b[33m";  // yellow
const std::string W = "\x1b[37m";  // white
const std::string K = "\x1b[90m";  // bright black
const std::string B = "\x1b[94m";  // bright blue
const std::string R = "\x1b[0m";   // reset

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

StatusCardData trainCard() {
  StatusCardData card;
  card.ID = "42";
  card.ShortName = "train";
  card.Status = "INUSE";
  card.StatusProgress = 60;
  card.JobCount = 3;
  card.NumNodes = 2;
  return card;
}

// One card line as the dashboard renders it, coloured or not.
std::string renderLine(const StatusCardData& card, int line, bool color) {
  CardContent content;
  content.Lines = GeneratePlainCard(card);
  if (color) content.Annotations = GenerateCardColorAnnotations(card, content.Lines);
  CardContent one;
  one.Lines = {content.Lines.at(static_cast<std::size_t>(line))};
  for (auto a : content.Annotations) {
    if (a.Line != line) continue;
    a.Line = 0;
    one.Annotations.push_back(a);
  }
  return renderContent(one, color);
}

TEST(StatusCards, ExampleCardPlain) {
  std::string out;
  RenderCardsToString(out, {trainCard()}, false);
  EXPECT_EQ(out,
            "╭── 42/train INUSE ───────────────────╮\r\n"
            "│     Status: •••••••••••••           │\r\n"
            "│  Jobs (03): ⏺⏺⏺                     │\r\n"
            "│ Nodes (02): ⏺⏺                      │\r\n"
            "╰─────────────────────────────────────╯\r\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(StatusCards, ExampleCardColoured) {
  std::string out;
  RenderCardsToString(out, {trainCard()}, true);
  const std::string want =
      // top: frame cyan, id yellow, short name white, status word cyan
      C + "╭── " + R + Y + "42" + R + C + "/" + R + W + "train" + R + C + " " + R + C + "INUSE" + R + C + " " + R +
      C + repeat("─", 19) + "╮" + R + "\r\n" +
      // status bar: twelve cyan marks, the thirteenth bright blue
      C + "│" + R + "     " + C + "Status:" + R + " " + C + repeat("•", 12) + R + B + "•" + R + repeat(" ", 11) + C +
      "│" + R + "\r\n" +
      // job and node marks bright black
      C + "│" + R + "  " + C + "Jobs (03):" + R + " " + K + "⏺⏺⏺" + R + repeat(" ", 21) + C + "│" + R + "\r\n" + C +
      "│" + R + " " + C + "Nodes (02):" + R + " " + K + "⏺⏺" + R + repeat(" ", 22) + C + "│" + R + "\r\n" + C + "╰" +
      repeat("─", 37) + "╯" + R + "\r\n";
  EXPECT_EQ(out, want);
}

TEST(StatusCards, NoCardsShowsTheNoneCardWithOrWithoutColour) {
  const std::string want =
      "╭──[ 0 NONE ]─────────────────────────╮\r\n"
      "│ No clusters.                        │\r\n"
      "╰─────────────────────────────────────╯\r\n"
      "\r\n";
  for (bool color : {false, true}) {
    std::string out = "before:";
    RenderCardsToString(out, {}, color);
    EXPECT_EQ(out, "before:" + want) << color;  // appended to what the buffer held
  }
}

TEST(StatusCards, EveryLineIs39CodePointsWhateverTheData) {
  StatusCardData wide = trainCard();
  wide.ID = "123456789012345";
  wide.ShortName = "a-very-long-short-name-of-a-cluster";
  wide.Status = "SOMETHING_ELSE";
  wide.StatusProgress = 1000000000000;  // far past 100
  wide.JobCount = 123;
  wide.NumNodes = -7;
  StatusCardData accents = trainCard();
  accents.ShortName = "été-übung";
  for (const auto& card : {trainCard(), wide, accents}) {
    for (const auto& line : GeneratePlainCard(card)) EXPECT_EQ(utf8::Count(line), 39u) << line;
  }
}

TEST(StatusCards, HeaderFitsOrIsCut) {
  StatusCardData card = trainCard();
  card.ID = "123";
  card.Status = "READY";
  card.ShortName = std::string(23, 'n');  // "123/" + 23 + " READY" = 33 code points
  EXPECT_EQ(GeneratePlainCard(card)[0], "╭── 123/" + std::string(23, 'n') + " READY ╮");

  card.ShortName = std::string(24, 'n');  // 34: the first 30 and "..."
  EXPECT_EQ(GeneratePlainCard(card)[0], "╭── 123/" + std::string(24, 'n') + " R... ╮");

  // Cut by code points, never inside a character.
  card.ShortName = repeat("é", 24);
  EXPECT_EQ(GeneratePlainCard(card)[0], "╭── 123/" + repeat("é", 24) + " R... ╮");
}

TEST(StatusCards, ColoursOfTheTopLineFollowTheFullHeaderEvenWhenCut) {
  StatusCardData card = trainCard();
  card.ID = "123";
  card.Status = "READY";
  card.ShortName = std::string(24, 'n');
  // The status word's range starts past the cut; the renderer clips it to the line.
  EXPECT_EQ(renderLine(card, 0, true), G + "╭── " + R + Y + "123" + R + G + "/" + R + W + std::string(24, 'n') + R +
                                           G + " " + R + G + "R... " + R + G + "╮" + R);
}

TEST(StatusCards, StatusBarByProgress) {
  struct Case {
    std::int64_t progress;
    std::string plain;  // the 23 bar positions and the blank after them
    std::string colored;  // line 1 from position 14 to the right frame, coloured
  };
  const std::string frame = C + "│" + R;
  const std::vector<Case> cases = {
      {0, repeat(" ", 24), repeat(" ", 24) + frame},
      {-5, repeat(" ", 24), repeat(" ", 24) + frame},
      {1, "•" + repeat(" ", 23), "•" + repeat(" ", 23) + frame},  // one mark, uncoloured
      {4, "•" + repeat(" ", 23), "•" + repeat(" ", 23) + frame},
      {5, "•" + repeat(" ", 23), B + "•" + R + repeat(" ", 23) + frame},  // the mark is the head
      {8, "•" + repeat(" ", 23), B + "•" + R + repeat(" ", 23) + frame},
      {99, repeat("•", 22) + "  ", C + repeat("•", 21) + R + B + "•" + R + "  " + frame},
      {100, repeat("•", 23) + " ", C + repeat("•", 23) + R + " " + frame},
      {104, repeat("•", 23) + " ", C + repeat("•", 23) + R + " " + frame},
      {105, repeat("•", 23) + " ", C + repeat("•", 23) + " " + R + frame},  // the blank too
      {109, repeat("•", 23) + " ", C + repeat("•", 23) + " │" + R},          // and the frame
  };
  for (const auto& c : cases) {
    StatusCardData card = trainCard();
    card.StatusProgress = c.progress;
    EXPECT_EQ(GeneratePlainCard(card)[1], "│     Status: " + c.plain + "│") << c.progress;
    EXPECT_EQ(renderLine(card, 1, true), frame + "     " + C + "Status:" + R + " " + c.colored) << c.progress;
  }
}

TEST(StatusCards, CountBars) {
  struct Case {
    std::int64_t count;
    std::string jobsLine;  // plain
    std::string jobsColored;
  };
  const std::string frame = C + "│" + R;
  const std::vector<Case> cases = {
      {0, "│  Jobs (00):                         │", frame + "  " + C + "Jobs (00):" + R + repeat(" ", 25) + frame},
      {-2, "│  Jobs (-2):                         │", frame + "  " + C + "Jobs (-2):" + R + repeat(" ", 25) + frame},
      {24, "│  Jobs (24): " + repeat("⏺", 24) + "│",
       frame + "  " + C + "Jobs (24):" + R + " " + K + repeat("⏺", 24) + R + frame},
      // 25 marks are built, the last falls off, and the range reaches the frame
      {25, "│  Jobs (25): " + repeat("⏺", 24) + "│",
       frame + "  " + C + "Jobs (25):" + R + " " + K + repeat("⏺", 24) + "│" + R},
      {30, "│  Jobs (30): " + repeat("⏺", 22) + "(+│",
       frame + "  " + C + "Jobs (30):" + R + " " + K + repeat("⏺", 22) + R + "(+" + frame},
      // a three-digit count pushes the bar one further
      {120, "│  Jobs (120): " + repeat("⏺", 22) + "(│",
       frame + "  " + C + "Jobs (120):" + R + " " + K + repeat("⏺", 22) + R + "(" + frame},
  };
  for (const auto& c : cases) {
    StatusCardData card = trainCard();
    card.JobCount = c.count;
    EXPECT_EQ(GeneratePlainCard(card)[2], c.jobsLine) << c.count;
    EXPECT_EQ(renderLine(card, 2, true), c.jobsColored) << c.count;
  }
  StatusCardData card = trainCard();
  card.NumNodes = 30;
  EXPECT_EQ(GeneratePlainCard(card)[3], "│ Nodes (30): " + repeat("⏺", 22) + "(+│");
}

TEST(StatusCards, BarsAreExactlyTheirWidth) {
  EXPECT_EQ(generateBarPlain(50, 10, "#"), "#####     ");
  EXPECT_EQ(generateBarPlain(1, 10, "#"), "#         ");
  EXPECT_EQ(generateBarPlain(250, 10, "#"), "##########");
  EXPECT_EQ(generateBarPlain(0, 4, "#"), "    ");
  EXPECT_EQ(generateCountBarPlain(3, 4, "#"), "### ");
  EXPECT_EQ(generateCountBarPlain(5, 4, "#"), "#(+)");
  EXPECT_EQ(generateCountBarPlain(9, 6, "#"), "###(+)");
}

TEST(StatusCards, BarTraceLine) {
  std::string debug;
  generateBarPlain(60, 23, "•", &debug);
  generateBarPlain(0, 23, "•", &debug);  // an empty bar draws nothing to trace
  generateBarPlain(2, 23, "•", &debug);
  EXPECT_EQ(debug,
            "[DEBUG] generateBar: 60% of 23 chars = 13 chars filled\n"
            "[DEBUG] generateBar: 2% of 23 chars = 1 chars filled\n");
}

TEST(StatusCards, ColoursByStatus) {
  struct Case {
    std::string status, label, bar, word;
  };
  for (const auto& c : std::vector<Case>{{"INUSE", C, C, C},
                                         {"READY", G, G, G},
                                         {"PENDING", Y, Y, Y},
                                         {"DELETED", K, K, W},
                                         {"FAILED", W, K, W},
                                         {"ready", W, K, W}}) {  // compared exactly
    EXPECT_EQ(getLabelColor(c.status), c.label) << c.status;
    EXPECT_EQ(getStatusBarColor(c.status), c.bar) << c.status;
    EXPECT_EQ(getStatusColor(c.status), c.word) << c.status;
  }
}

TEST(StatusCards, CardsPerRowFollowTheWidth) {
  std::vector<StatusCardData> cards;
  for (int i = 1; i <= 4; ++i) {
    StatusCardData card = trainCard();
    card.ID = std::to_string(i);
    cards.push_back(card);
  }
  auto topLines = [&](int width) {
    std::string out;
    RenderCardsToString(out, cards, false, width);
    std::vector<std::string> tops;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find("\r\n", pos);
      std::string line = out.substr(pos, end - pos);
      if (line.starts_with("╭")) tops.push_back(line);
      pos = end + 2;
    }
    return tops;
  };
  const std::string card1 = "╭── 1/train INUSE ────────────────────╮";
  const std::string card2 = "╭── 2/train INUSE ────────────────────╮";
  const std::string card3 = "╭── 3/train INUSE ────────────────────╮";
  const std::string card4 = "╭── 4/train INUSE ────────────────────╮";
  EXPECT_THAT(topLines(79), ElementsAre(card1, card2, card3, card4));
  EXPECT_THAT(topLines(80), ElementsAre(card1 + " " + card2, card3 + " " + card4));
  EXPECT_THAT(topLines(120), ElementsAre(card1 + " " + card2 + " " + card3, card4));
  EXPECT_THAT(topLines(0), ElementsAre(card1, card2, card3, card4));  // at least one per row

  // Rows are five lines, an empty line between rows and none after the last.
  std::string out;
  RenderCardsToString(out, {cards[0], cards[1], cards[2]}, true, 80);
  EXPECT_THAT(out, HasSubstr("╯" + R + "\r\n\r\n" + C + "╭"));
  EXPECT_TRUE(out.ends_with("╯" + R + "\r\n"));
  EXPECT_FALSE(out.ends_with("\r\n\r\n"));
  // Cards of a row are side by side with one blank between them.
  EXPECT_THAT(out, HasSubstr("╮" + R + " " + C + "╭"));
}

TEST(StatusCards, RenderContentMergesRanges) {
  CardContent content;
  content.Lines = {"abcdef", "é─xyz", "plain"};
  content.Annotations = {
      {0, 3, 10, "<A>"},  // clipped to the line's end
      {0, 1, 2, "<B>"},   // the exchange sort puts C first, so B overlaps it: skipped
      {0, 1, 3, "<C>"},
      {0, -3, 0, "<D>"},  // empty once clipped
      {1, 1, 2, ""},      // no colour: the characters alone
      {1, 2, 4, "<E>"},   // positions are code points, not bytes
  };
  EXPECT_EQ(renderContent(content, true),
            "a<C>bc\x1b[0m<A>def\x1b[0m\r\n"
            "é─<E>xy\x1b[0mz\r\n"
            "plain");
  EXPECT_EQ(renderContent(content, false), "abcdef\r\né─xyz\r\nplain");
}

TEST(StatusCards, ColourOffWritesNoEscape) {
  StatusCardData card = trainCard();
  card.StatusProgress = 109;
  card.JobCount = 40;
  std::string out;
  RenderCardsToString(out, {card, trainCard()}, false, 200);
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
}

}  // namespace
}  // namespace nimbrel::cmd
