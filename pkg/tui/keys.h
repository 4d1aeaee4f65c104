#pragma once
// Turns the bytes a terminal sends in raw mode into keys: printable text as
// whole code points, control keys, and the escape sequences of the cursor keys
// in both their CSI ("ESC [") and SS3 ("ESC O") forms.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::tui {

enum class KeyCode {
  Rune,  ///< a printable code point, in Key::text
  Enter,
  Tab,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  WordLeft,   ///< Ctrl+Left, Alt+Left, Alt+B
  WordRight,  ///< Ctrl+Right, Alt+Right, Alt+F
  Esc,
  CtrlA,
  CtrlB,
  CtrlC,
  CtrlD,
  CtrlE,
  CtrlF,
  CtrlK,
  CtrlU,
  CtrlW,
  AltBackspace,
  Unknown,  ///< anything else: other control bytes, unmapped sequences
};

struct Key {
  KeyCode code = KeyCode::Unknown;
  std::string text = {};  ///< the code point's UTF-8 bytes for KeyCode::Rune
  bool alt = false;       ///< a Rune typed with Alt (sent as ESC + the character)

  static Key Of(KeyCode c) { return Key{c, {}, false}; }
  static Key Rune(std::string t) { return Key{KeyCode::Rune, std::move(t), false}; }
  bool operator==(const Key&) const = default;
};

/// Readable name of a key, for tests and debug lines ("Left", "Rune(é)").
std::string KeyName(const Key& key);

/// An incremental decoder: bytes go in as they arrive, keys come out. A lone
/// Esc cannot be told from the start of a sequence until either more bytes
/// come or none do for a short while; the reader calls Flush() then.
class KeyDecoder {
 public:
  void Feed(std::string_view bytes);
  /// Next decoded key, if any.
  std::optional<Key> Pop();
  /// True while an incomplete escape sequence or code point waits for bytes.
  bool Pending() const { return !partial_.empty(); }
  /// No more bytes came in time: a waiting ESC becomes the Esc key, an
  /// unfinished sequence is dropped as Unknown, a partial code point is dropped.
  void Flush();

 private:
  /// Decodes from the front of partial_; false when more bytes are needed.
  bool decodeOne();
  bool decodeEscape();

  std::string partial_;
  std::deque<Key> keys_;
};

}  // namespace nimbrel::tui
