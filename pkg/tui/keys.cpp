/*
 * Decodes terminal input that may arrive split at any byte. Feed appends to partial_ and lets
 * decodeOne take keys off its front, with decodeEscape handling what starts with ESC; finished
 * keys queue in keys_ until Pop takes them. A step that lacks bytes leaves partial_ as it was, so
 * the next Feed retries from the same place. Flush settles what is left once the input pauses.
 */
#include "pkg/tui/keys.h"

#include <fmt/format.h>

#include <cstdlib>

#include "pkg/tui/utf8.h"
#include "lib/utf8/utf8.h"

namespace nimbrel::tui {
namespace {

KeyCode controlKey(unsigned char b) {
  switch (b) {
    case 0x01:
      return KeyCode::CtrlA;
    case 0x02:
      return KeyCode::CtrlB;
    case 0x03:
      return KeyCode::CtrlC;
    case 0x04:
      return KeyCode::CtrlD;
    case 0x05:
      return KeyCode::CtrlE;
    case 0x06:
      return KeyCode::CtrlF;
    case 0x08:
      return KeyCode::Backspace;  // Ctrl+H, what some terminals send for Backspace
    case 0x09:
      return KeyCode::Tab;
    case 0x0A:
    case 0x0D:
      return KeyCode::Enter;
    case 0x0B:
      return KeyCode::CtrlK;
    case 0x15:
      return KeyCode::CtrlU;
    case 0x17:
      return KeyCode::CtrlW;
    case 0x7F:
      return KeyCode::Backspace;
    default:
      return KeyCode::Unknown;
  }
}

// The final byte of a CSI or SS3 sequence, with its numeric parameters.
KeyCode sequenceKey(char final, std::string_view params) {
  // Modifier 1 means no modifier and is the default. ESC [ C has no parameters and is Right; ESC [
  // 1;5 C has first = 1 and modifier = 5 and is WordRight.
  int first = 0, modifier = 1;
  if (!params.empty()) {
    // atoi needs a terminated string, hence the copy; it stops at the ';' by itself.
    first = std::atoi(std::string(params).c_str());
    if (auto semi = params.find(';'); semi != std::string_view::npos)
      modifier = std::atoi(std::string(params.substr(semi + 1)).c_str());
  }
  // Modifier values: 3 Alt, 5 Ctrl (and combinations with Shift, 4 and 6).
  bool word = modifier == 3 || modifier == 4 || modifier == 5 || modifier == 6;
  switch (final) {
    case 'A':
      return KeyCode::Up;
    case 'B':
      return KeyCode::Down;
    case 'C':
      return word ? KeyCode::WordRight : KeyCode::Right;
    case 'D':
      return word ? KeyCode::WordLeft : KeyCode::Left;
    case 'H':
      return KeyCode::Home;
    case 'F':
      return KeyCode::End;
    // Here the first parameter names the key: ESC [ 3 ~ is Delete.
    case '~':
      switch (first) {
        case 1:
        case 7:
          return KeyCode::Home;
        case 3:
          return KeyCode::Delete;
        case 4:
        case 8:
          return KeyCode::End;
        case 5:
          return KeyCode::PageUp;
        case 6:
          return KeyCode::PageDown;
        default:
          return KeyCode::Unknown;
      }
    default:
      return KeyCode::Unknown;
  }
}

}  // namespace

std::string KeyName(const Key& key) {
  // Indexed by the enum's value, so the names must stay in the order of KeyCode.
  static constexpr const char* kNames[] = {
      "Rune",  "Enter", "Tab",    "Backspace", "Delete",   "Left",      "Right", "Up",           "Down",
      "Home",  "End",   "PageUp", "PageDown",  "WordLeft", "WordRight", "Esc",   "CtrlA",        "CtrlB",
      "CtrlC", "CtrlD", "CtrlE",  "CtrlF",     "CtrlK",    "CtrlU",     "CtrlW", "AltBackspace", "Unknown"};
  std::string name = kNames[static_cast<int>(key.code)];
  if (key.code == KeyCode::Rune) name = fmt::format("{}Rune({})", key.alt ? "Alt+" : "", key.text);
  return name;
}

void KeyDecoder::Feed(std::string_view bytes) {
  partial_.append(bytes);
  // Each true result has removed at least one byte, so the loop ends.
  while (!partial_.empty() && decodeOne()) {
  }
}

std::optional<Key> KeyDecoder::Pop() {
  if (keys_.empty()) return std::nullopt;
  Key k = std::move(keys_.front());
  keys_.pop_front();
  return k;
}

// Call this only after a pause: between two halves of a sequence it would discard the first and
// let the second be read as typed text.
void KeyDecoder::Flush() {
  if (partial_.empty()) return;
  if (partial_ == "\x1b") {
    keys_.push_back(Key::Of(KeyCode::Esc));
  } else if (partial_[0] == '\x1b') {
    keys_.push_back(Key::Of(KeyCode::Unknown));
  }
  partial_.clear();
}

bool KeyDecoder::decodeOne() {
  auto b = static_cast<unsigned char>(partial_[0]);
  if (b == 0x1B) return decodeEscape();
  if (b < 0x20 || b == 0x7F) {
    keys_.push_back(Key::Of(controlKey(b)));
    partial_.erase(0, 1);
    return true;
  }
  int len = utf8::LeadLength(b);
  if (len == 0) {  // a stray continuation or invalid lead byte: skip it
    partial_.erase(0, 1);
    return true;
  }
  if (partial_.size() < static_cast<std::size_t>(len)) {
    // Wait for the rest, unless what came already cannot be part of it.
    for (std::size_t k = 1; k < partial_.size(); ++k) {
      // Continuation bytes have the form 10xxxxxx. If 0xE2 is followed by 'a', the 0xE2 is dropped
      // and the 'a' is decoded on the next pass.
      if ((static_cast<unsigned char>(partial_[k]) & 0xC0) != 0x80) {
        partial_.erase(0, 1);
        return true;
      }
    }
    return false;
  }
  std::u32string cps = utf8::Decode(std::string_view(partial_).substr(0, len));
  if (cps.size() != 1 || cps[0] == 0xFFFD) {
    // Only the lead byte goes, so a valid key right behind it is not lost.
    partial_.erase(0, 1);
    return true;
  }
  char32_t cp = cps[0];
  partial_.erase(0, len);
  if (cp >= 0x80 && cp < 0xA0) return true;  // C1 controls are not text
  std::string text;
  utf8::Append(text, cp);
  keys_.push_back(Key::Rune(std::move(text)));
  return true;
}

bool KeyDecoder::decodeEscape() {
  // A lone ESC stays in partial_ until more bytes or Flush decide what it was.
  if (partial_.size() < 2) return false;
  char second = partial_[1];
  if (second == '[') {
    // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
    std::size_t i = 2;
    while (i < partial_.size() && partial_[i] >= 0x20 && partial_[i] <= 0x3F) ++i;
    if (i == partial_.size()) return false;
    char final = partial_[i];
    if (final < 0x40 || final > 0x7E) {  // malformed: drop the introducer and go on
      keys_.push_back(Key::Of(KeyCode::Unknown));
      // The offending byte itself stays: ESC [ 3 followed by a carriage return yields Unknown,
      // then Enter.
      partial_.erase(0, i);
      return true;
    }
    keys_.push_back(Key::Of(sequenceKey(final, std::string_view(partial_).substr(2, i - 2))));
    partial_.erase(0, i + 1);
    return true;
  }
  if (second == 'O') {
    if (partial_.size() < 3) return false;
    keys_.push_back(Key::Of(sequenceKey(partial_[2], {})));
    partial_.erase(0, 3);
    return true;
  }
  if (second == '\x1b') {  // Esc pressed twice, or Esc before a sequence
    keys_.push_back(Key::Of(KeyCode::Esc));
    // The second ESC is kept as a possible start of its own: ESC ESC [ A yields Esc, then Up.
    partial_.erase(0, 1);
    return true;
  }
  // ESC before an ordinary key: the key typed with Alt.
  partial_.erase(0, 1);
  // The count shows whether decodeOne produces a key, since it can also succeed by just skipping a
  // bad byte.
  std::size_t before = keys_.size();
  if (!decodeOne()) {
    // Puts the ESC back so that Alt is not forgotten while a split code point waits for its
    // remaining bytes.
    partial_.insert(0, 1, '\x1b');
    return false;
  }
  // Without a new key, back() would be an older, unrelated key or the queue would be empty.
  if (keys_.size() > before) {
    Key& k = keys_.back();
    // Rewrites the key just queued. Keys with no case here keep their plain code, so ESC before a
    // carriage return is simply Enter.
    if (k.code == KeyCode::Backspace) {
      k = Key::Of(KeyCode::AltBackspace);
    } else if (k.code == KeyCode::Rune && (k.text == "b" || k.text == "f")) {
      k = Key::Of(k.text == "b" ? KeyCode::WordLeft : KeyCode::WordRight);
    } else if (k.code == KeyCode::Rune) {
      k.alt = true;
    }
  }
  return true;
}

}  // namespace nimbrel::tui
