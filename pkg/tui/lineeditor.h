#pragma once
// A one-line text editor as a pure state machine: keys go in, the text, the
// cursor and the rendered line come out. The terminal loop that feeds it lives
// in terminal.h; tests drive it directly.

#include <string>
#include <string_view>

#include "pkg/tui/keys.h"

namespace nimbrel::tui {

struct LineEditorOptions {
  std::string prompt = "> ";
  /// Shown, dimmed, while the text is empty.
  std::string placeholder = {};
  /// Most code points the text may hold; further typing is ignored.
  int charLimit = 256;
  /// Columns of text shown at once; longer text scrolls horizontally.
  int width = 80;
};

/// What a key did to the editor.
enum class EditAction { None, Submit, Cancel };

/// The rendered line and where the cursor sits on it.
struct EditorView {
  std::string line;      ///< prompt + visible text (or placeholder), with SGR codes if styled
  int cursorColumn = 0;  ///< 0-based terminal column of the cursor
};

class LineEditor {
 public:
  explicit LineEditor(LineEditorOptions options = {});

  /// Applies one key: editing keys change the text or the cursor; Enter asks
  /// to submit; Esc and Ctrl+C ask to cancel; other keys are ignored.
  EditAction HandleKey(const Key& key);

  /// The text as UTF-8.
  std::string Text() const;
  /// Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetText(std::string_view text);
  void Clear() { SetText({}); }
  const std::string& Placeholder() const { return options_.placeholder; }
  void SetPlaceholder(std::string placeholder) { options_.placeholder = std::move(placeholder); }
  const std::string& Prompt() const { return options_.prompt; }

  /// Cursor position in code points from the start of the text.
  int Cursor() const { return cursor_; }
  /// Index of the first code point shown (horizontal scroll).
  int Offset() const { return offset_; }

  /// Narrows the window to what the terminal has room for (never widens it
  /// beyond the configured width).
  void SetMaxColumns(int columns);

  /// The line to draw. `styled` dims the placeholder with SGR codes.
  EditorView View(bool styled) const;

 private:
  void insert(std::u32string_view text);
  void erase(int from, int to);
  void moveTo(int pos);
  int wordStartBefore(int pos) const;
  int wordEndAfter(int pos) const;
  int windowWidth() const;
  /// Keeps the cursor inside the window and the window as full as possible.
  void scroll();

  LineEditorOptions options_;
  std::u32string text_;
  int cursor_ = 0;
  int offset_ = 0;
  int maxColumns_ = 1 << 20;
};

}  // namespace nimbrel::tui
