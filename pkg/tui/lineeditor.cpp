/*
 * Holds one line of text as code points and turns each key into an edit, a cursor move, or a
 * submit or cancel answer. Edits and moves go through insert, erase and moveTo, which call scroll
 * after a change, so the horizontal offset is settled before View reads it. Cursor and offset are
 * indexes into the text, while widths are terminal columns, and the two differ for wide and
 * combining characters.
 */
#include "pkg/tui/lineeditor.h"
#include "lib/utf8/utf8.h"

#include <algorithm>

#include "pkg/tui/utf8.h"

namespace nimbrel::tui {
namespace {

bool isSpace(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

LineEditor::LineEditor(LineEditorOptions options) : options_(std::move(options)) {
  options_.charLimit = std::max(0, options_.charLimit);
  options_.width = std::max(1, options_.width);
}

EditAction LineEditor::HandleKey(const Key& key) {
  const int len = static_cast<int>(text_.size());
  switch (key.code) {
    case KeyCode::Enter:
      return EditAction::Submit;
    case KeyCode::Esc:
    case KeyCode::CtrlC:
      return EditAction::Cancel;
    case KeyCode::Rune:
      // Runes typed with Alt are swallowed, so an Alt shortcut with no binding does not put its
      // letter in the text.
      if (!key.alt) insert(utf8::Decode(key.text));
      break;
    case KeyCode::Backspace:
      if (cursor_ > 0) erase(cursor_ - 1, cursor_);
      break;
    case KeyCode::Delete:
    case KeyCode::CtrlD:
      if (cursor_ < len) erase(cursor_, cursor_ + 1);
      break;
    case KeyCode::Left:
    case KeyCode::CtrlB:
      moveTo(cursor_ - 1);
      break;
    case KeyCode::Right:
    case KeyCode::CtrlF:
      moveTo(cursor_ + 1);
      break;
    case KeyCode::Home:
    case KeyCode::CtrlA:
      moveTo(0);
      break;
    case KeyCode::End:
    case KeyCode::CtrlE:
      moveTo(len);
      break;
    case KeyCode::WordLeft:
      moveTo(wordStartBefore(cursor_));
      break;
    case KeyCode::WordRight:
      moveTo(wordEndAfter(cursor_));
      break;
    case KeyCode::CtrlU:
      erase(0, cursor_);
      break;
    case KeyCode::CtrlK:
      erase(cursor_, len);
      break;
    case KeyCode::CtrlW:
    case KeyCode::AltBackspace:
      erase(wordStartBefore(cursor_), cursor_);
      break;
    default:
      break;
  }
  return EditAction::None;
}

std::string LineEditor::Text() const { return utf8::Encode(text_); }

void LineEditor::SetText(std::string_view text) {
  text_.clear();
  // Reset here because insert returns early for empty text, without moving the cursor or
  // scrolling.
  cursor_ = offset_ = 0;
  insert(utf8::Decode(text));
}

void LineEditor::SetMaxColumns(int columns) {
  maxColumns_ = std::max(1, columns);
  scroll();
}

void LineEditor::insert(std::u32string_view text) {
  std::u32string clean;
  for (char32_t c : text)
    if (c >= 0x20 && c != 0x7F) clean.push_back(c);  // a line holds no control characters
  // Counted after the filter, so dropped characters use up no room. With a limit of 256 and 250
  // held, a paste of 10 keeps its first 6.
  int room = options_.charLimit - static_cast<int>(text_.size());
  if (room <= 0 || clean.empty()) return;
  if (static_cast<int>(clean.size()) > room) clean.resize(room);
  text_.insert(cursor_, clean);
  cursor_ += static_cast<int>(clean.size());
  scroll();
}

void LineEditor::erase(int from, int to) {
  if (from >= to) return;
  text_.erase(from, to - from);
  // Each caller passes a range that starts or ends at the cursor, so its start is the right place
  // in both cases.
  cursor_ = from;
  scroll();
}

void LineEditor::moveTo(int pos) {
  cursor_ = std::clamp(pos, 0, static_cast<int>(text_.size()));
  scroll();
}

// Skips blanks first, then the word: in "foo bar  " from 9 it passes the blanks to 7 and stops at
// 4.
int LineEditor::wordStartBefore(int pos) const {
  while (pos > 0 && isSpace(text_[pos - 1])) --pos;
  while (pos > 0 && !isSpace(text_[pos - 1])) --pos;
  return pos;
}

int LineEditor::wordEndAfter(int pos) const {
  const int len = static_cast<int>(text_.size());
  while (pos < len && isSpace(text_[pos])) ++pos;
  while (pos < len && !isSpace(text_[pos])) ++pos;
  return pos;
}

int LineEditor::windowWidth() const { return std::max(1, std::min(options_.width, maxColumns_)); }

void LineEditor::scroll() {
  const int len = static_cast<int>(text_.size());
  const int width = windowWidth();
  // The cursor takes a cell of its own: the character under it, or a blank at the end.
  auto cursorCell = [&] { return cursor_ < len ? std::max(1, RuneWidth(text_[cursor_])) : 1; };
  auto span = [&](int from, int to) {
    return DisplayWidth(std::u32string_view(text_).substr(from, to - from));
  };
  // Pulls the window left when the cursor has moved before it, and keeps the offset within the
  // text after an erase, which the substr calls below rely on. With 12 narrow characters, width 10
  // and the cursor at the end, the first loop stops at offset 3: 9 columns plus the cursor cell.
  offset_ = std::clamp(offset_, 0, cursor_);
  while (offset_ < cursor_ && span(offset_, cursor_) + cursorCell() > width) ++offset_;
  // Scroll back to the left while the rest of the text still fits, so deleting
  // at the end of a long line brings earlier text back into view.
  while (offset_ > 0 && span(offset_ - 1, len) + (cursor_ == len ? 1 : 0) <= width) --offset_;
}

EditorView LineEditor::View(bool styled) const {
  EditorView view;
  view.line = options_.prompt;
  const int promptWidth = DisplayWidth(options_.prompt);
  const int width = windowWidth();
  if (text_.empty()) {
    std::u32string ph = utf8::Decode(options_.placeholder);
    std::u32string shown;
    int used = 0;
    for (char32_t c : ph) {
      int w = RuneWidth(c);
      // A wide character that would only half fit is left out whole.
      if (used + w > width) break;
      shown.push_back(c);
      used += w;
    }
    if (!shown.empty()) {
      if (styled) view.line += "\x1b[2m";
      view.line += utf8::Encode(shown);
      if (styled) view.line += "\x1b[0m";
    }
    view.cursorColumn = promptWidth;
    return view;
  }
  std::u32string shown;
  int used = 0;
  for (int i = offset_; i < static_cast<int>(text_.size()); ++i) {
    int w = RuneWidth(text_[i]);
    if (used + w > width) break;
    shown.push_back(text_[i]);
    used += w;
  }
  view.line += utf8::Encode(shown);
  view.cursorColumn =
      promptWidth + DisplayWidth(std::u32string_view(text_).substr(offset_, cursor_ - offset_));
  return view;
}

}  // namespace nimbrel::tui
