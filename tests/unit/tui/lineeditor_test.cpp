#include "pkg/tui/lineeditor.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/tui/keys.h"

namespace nimbrel::tui {
namespace {

// Types UTF-8 text as runes, one key per code point.
void type(LineEditor& ed, std::string_view text) {
  KeyDecoder d;
  d.Feed(text);
  while (auto k = d.Pop()) ed.HandleKey(*k);
}

void press(LineEditor& ed, KeyCode code, int times = 1) {
  for (int i = 0; i < times; ++i) ed.HandleKey(Key::Of(code));
}

// The text with a '|' where the cursor is, for compact expectations.
std::string withCursor(const LineEditor& ed) {
  std::string text = ed.Text();
  // Cursor() counts code points; find its byte position.
  std::size_t byte = 0;
  for (int i = 0; i < ed.Cursor(); ++i) {
    auto b = static_cast<unsigned char>(text[byte]);
    byte += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return text.substr(0, byte) + "|" + text.substr(byte);
}

TEST(LineEditor, EditingKeys) {
  struct Step {
    std::string input;  // text to type, or empty
    KeyCode key;        // key pressed after it (Unknown: none)
    std::string want;
  };
  const Step steps[] = {
      {"hello world", KeyCode::Unknown, "hello world|"},
      {"", KeyCode::Left, "hello worl|d"},
      {"", KeyCode::Backspace, "hello wor|d"},
      {"", KeyCode::Delete, "hello wor|"},
      {"", KeyCode::Home, "|hello wor"},
      {"", KeyCode::Delete, "|ello wor"},
      {"", KeyCode::CtrlE, "ello wor|"},
      {"", KeyCode::CtrlA, "|ello wor"},
      {"h", KeyCode::End, "hello wor|"},
      {"", KeyCode::CtrlW, "hello |"},
      {"big  ", KeyCode::CtrlW, "hello |"},
      {"", KeyCode::Left, "hello| "},
      {"", KeyCode::CtrlU, "| "},
      {"ab cd ef", KeyCode::WordLeft, "ab cd |ef "},
      {"", KeyCode::WordLeft, "ab |cd ef "},
      {"", KeyCode::WordRight, "ab cd| ef "},
      {"", KeyCode::CtrlK, "ab cd|"},
      {"", KeyCode::Right, "ab cd|"},  // cannot move past the end
      {"", KeyCode::Backspace, "ab c|"},
      {"", KeyCode::Tab, "ab c|"},  // ignored
      {"", KeyCode::Up, "ab c|"},
  };
  LineEditor ed;
  for (const auto& s : steps) {
    type(ed, s.input);
    if (s.key != KeyCode::Unknown) {
      EXPECT_EQ(ed.HandleKey(Key::Of(s.key)), EditAction::None);
    }
    EXPECT_EQ(withCursor(ed), s.want) << "after typing '" << s.input << "' and " << KeyName(Key::Of(s.key));
  }
}

TEST(LineEditor, MultiByteCharactersAreEditedWhole) {
  LineEditor ed;
  type(ed, "añ€😀b");
  press(ed, KeyCode::Left, 2);
  press(ed, KeyCode::Backspace);
  EXPECT_EQ(withCursor(ed), "añ|😀b");
  type(ed, "ü");
  EXPECT_EQ(ed.Text(), "añü😀b");
}

TEST(LineEditor, EnterSubmitsEscAndCtrlCCancel) {
  LineEditor ed;
  type(ed, "x");
  EXPECT_EQ(ed.HandleKey(Key::Of(KeyCode::Enter)), EditAction::Submit);
  EXPECT_EQ(ed.HandleKey(Key::Of(KeyCode::Esc)), EditAction::Cancel);
  EXPECT_EQ(ed.HandleKey(Key::Of(KeyCode::CtrlC)), EditAction::Cancel);
  EXPECT_EQ(ed.Text(), "x");  // the caller reads the text; the keys change nothing
}

TEST(LineEditor, StopsAtTheCharacterLimit) {
  LineEditor ed(LineEditorOptions{.charLimit = 256});
  type(ed, std::string(300, 'a'));
  EXPECT_EQ(ed.Text().size(), 256u);
  press(ed, KeyCode::Home);
  type(ed, "b");  // no room in the middle either
  EXPECT_EQ(ed.Text(), std::string(256, 'a'));
  // The limit counts characters, not bytes.
  LineEditor small(LineEditorOptions{.charLimit = 3});
  type(small, "€€€€");
  EXPECT_EQ(small.Text(), "€€€");
  small.SetText("abcdef");
  EXPECT_EQ(small.Text(), "abc");
}

TEST(LineEditor, PlaceholderIsShownDimmedOnlyWhileEmpty) {
  LineEditor ed(LineEditorOptions{.prompt = "> ", .placeholder = "Enter your email"});
  EXPECT_EQ(ed.View(true).line, "> \x1b[2mEnter your email\x1b[0m");
  EXPECT_EQ(ed.View(false).line, "> Enter your email");
  EXPECT_EQ(ed.View(true).cursorColumn, 2);
  type(ed, "a@b");
  EXPECT_EQ(ed.View(true).line, "> a@b");
  EXPECT_EQ(ed.View(true).cursorColumn, 5);
  // A validator's correction replaces the placeholder for the next attempt.
  ed.Clear();
  ed.SetPlaceholder("Invalid input. Please enter a valid email");
  EXPECT_EQ(ed.View(false).line, "> Invalid input. Please enter a valid email");
}

TEST(LineEditor, LongTextScrollsHorizontallyAroundTheCursor) {
  LineEditor ed(LineEditorOptions{.prompt = "> ", .width = 10});
  type(ed, "0123456789abcdef");
  // The cursor at the end needs a cell: the last 9 characters are shown.
  EXPECT_EQ(ed.View(false).line, "> 789abcdef");
  EXPECT_EQ(ed.View(false).cursorColumn, 11);
  press(ed, KeyCode::Home);
  EXPECT_EQ(ed.View(false).line, "> 0123456789");
  EXPECT_EQ(ed.View(false).cursorColumn, 2);
  press(ed, KeyCode::Right, 10);  // onto 'a', just past the window
  EXPECT_EQ(ed.View(false).line, "> 123456789a");
  EXPECT_EQ(ed.View(false).cursorColumn, 11);
  press(ed, KeyCode::End);
  press(ed, KeyCode::Backspace, 10);  // short again: everything comes back into view
  EXPECT_EQ(ed.View(false).line, "> 012345");
  EXPECT_EQ(ed.Offset(), 0);
}

TEST(LineEditor, WideCharactersCountTwoColumns) {
  LineEditor ed(LineEditorOptions{.prompt = "> ", .width = 6});
  type(ed, "日本語です");
  // 4 columns of text and the cursor's cell fit in 6; the next character does not.
  EXPECT_EQ(ed.View(false).line, "> です");
  EXPECT_EQ(ed.View(false).cursorColumn, 6);
  press(ed, KeyCode::Home);
  EXPECT_EQ(ed.View(false).line, "> 日本語");
}

TEST(LineEditor, TerminalWidthNarrowsTheWindow) {
  LineEditor ed(LineEditorOptions{.prompt = "> ", .width = 80});
  type(ed, std::string(50, 'x') + "END");
  ed.SetMaxColumns(20);
  std::string line = ed.View(false).line;
  EXPECT_EQ(line, "> " + std::string(16, 'x') + "END");
  EXPECT_LE(ed.View(false).cursorColumn, 2 + 20 - 1);
}

}  // namespace
}  // namespace nimbrel::tui
