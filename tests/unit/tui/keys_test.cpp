/*
 * Feeds raw terminal bytes to a KeyDecoder and compares the names of the keys that come out. Feed
 * adds bytes, Pop hands out finished keys until none is ready, and Pending tells whether an
 * unfinished sequence is still held back. Flush settles such a rest when no more bytes are coming.
 */
#include "pkg/tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::tui {
namespace {

// Uses a new decoder per call, so nothing left from one case reaches the next. Without flush, an
// unfinished tail yields no key.
std::vector<std::string> decode(std::string_view bytes, bool flush = false) {
  KeyDecoder d;
  d.Feed(bytes);
  if (flush) d.Flush();
  std::vector<std::string> names;
  while (auto k = d.Pop()) names.push_back(KeyName(*k));
  return names;
}

using Names = std::vector<std::string>;

TEST(KeyDecoder, DecodesTerminalInput) {
  struct Case {
    std::string bytes;
    Names want;
  };
  // ESC b and ESC f are spelled "\x1b\x62" and "\x1b\x66" because a hex escape takes in every hex
  // digit that follows, so "\x1bb" would be one escape, not two characters.
  const Case cases[] = {
      {"ab", {"Rune(a)", "Rune(b)"}},
      {"é€😀", {"Rune(é)", "Rune(€)", "Rune(😀)"}},
      {"\r", {"Enter"}},
      {"\n", {"Enter"}},
      {"\x7f", {"Backspace"}},
      {"\x08", {"Backspace"}},
      {"\x01\x05\x15\x17\x03", {"CtrlA", "CtrlE", "CtrlU", "CtrlW", "CtrlC"}},
      {"\x1b[D\x1b[C\x1b[H\x1b[F", {"Left", "Right", "Home", "End"}},
      {"\x1bOD\x1bOC\x1bOH\x1bOF", {"Left", "Right", "Home", "End"}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1b[3~", {"Home", "End", "Home", "End", "Delete"}},
      {"\x1b[1;5D\x1b[1;5C\x1b\x62\x1b\x66", {"WordLeft", "WordRight", "WordLeft", "WordRight"}},
      {"\x1b[A\x1b[B", {"Up", "Down"}},
      {"\x1b[200~", {"Unknown"}},  // a sequence we do not use is consumed whole
      {"\x1b\x7f", {"AltBackspace"}},
      {"\x1bx", {"Alt+Rune(x)"}},
      {"\x1b\x1b[D", {"Esc", "Left"}},
      // Invalid UTF-8 is skipped, C1 controls are not text.
      {"a\xff\x80z\xc2\x85", {"Rune(a)", "Rune(z)"}},
      {"\xe2\x82x", {"Rune(x)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, LoneEscNeedsTheTimeout) {
  KeyDecoder d;
  d.Feed("\x1b");
  // ESC alone may still turn into an arrow key or an Alt combination, so no key is given out yet.
  EXPECT_FALSE(d.Pop().has_value());
  EXPECT_TRUE(d.Pending());
  d.Flush();  // nothing more came in time
  EXPECT_EQ(KeyName(*d.Pop()), "Esc");
  EXPECT_FALSE(d.Pending());
  // An unfinished sequence is dropped whole, not typed as text.
  EXPECT_EQ(decode("\x1b[1;", true), Names{"Unknown"});
}

TEST(KeyDecoder, JoinsSequencesAndCodePointsSplitAcrossReads) {
  KeyDecoder d;
  std::string bytes =
      "\x1b[1;5D"
      "€"
      "\x1bOH";
  // The view covers only the loop variable, which the next byte replaces, so the decoder must keep
  // its own copy of an incomplete sequence.
  for (char c : bytes) d.Feed(std::string_view(&c, 1));
  Names got;
  while (auto k = d.Pop()) got.push_back(KeyName(*k));
  EXPECT_EQ(got, (Names{"WordLeft", "Rune(€)", "Home"}));
  EXPECT_FALSE(d.Pending());
}

}  // namespace
}  // namespace nimbrel::tui
