#include "pkg/richstreamer/linereader.h"

#include <algorithm>

namespace nimbrel::richstreamer {
namespace {

// Where to cut `text` (longer than one piece) so the piece is at most
// kMaxLineBytes long: before a UTF-8 continuation byte is never chosen when a
// character start lies within the last three bytes.
std::size_t pieceEnd(std::string_view text) {
  constexpr std::size_t max = LineReader::kMaxLineBytes;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (std::size_t cut = max; cut + 3 >= max && cut > 0; --cut) {
    if (!continuation(cut)) return cut;
  }
  return max;  // not UTF-8 there: cut at the limit
}

}  // namespace

std::string_view LineReader::dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LineReader::emitPieces(std::string_view& part, const LineFn& onLine) {
  while (pending_.size() + part.size() > kMaxLineBytes) {
    if (pending_.empty()) {
      std::size_t cut = pieceEnd(part);
      onLine(part.substr(0, cut));
      part.remove_prefix(cut);
      continue;
    }
    // Top the held text up to one byte over the limit, hand over a piece and
    // keep the rest: the held text never grows past a piece.
    std::size_t take = std::min(part.size(), kMaxLineBytes + 1 - pending_.size());
    pending_.append(part.substr(0, take));
    part.remove_prefix(take);
    std::size_t cut = pieceEnd(pending_);
    std::string piece = pending_.substr(0, cut);
    pending_.erase(0, cut);
    onLine(piece);
  }
}

void LineReader::Feed(std::string_view chunk, const LineFn& onLine) {
  while (!chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
    chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
    emitPieces(part, onLine);
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return;
    }
    if (pending_.empty()) {
      onLine(dropCR(part));  // the common case: no copy
    } else {
      pending_.append(part);
      std::string line;
      line.swap(pending_);
      onLine(dropCR(line));
    }
  }
}

void LineReader::Finish(const LineFn& onLine) {
  if (pending_.empty()) return;
  std::string line;
  line.swap(pending_);
  onLine(dropCR(line));
}

}  // namespace nimbrel::richstreamer
