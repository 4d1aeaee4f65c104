#include "pkg/richstreamer/linereader.h"

#include <fmt/format.h>

namespace nimbrel::richstreamer {

std::string_view LineReader::dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool LineReader::tooLong() {
  error_ = fmt::format("line too long: more than {} bytes without a line feed", kMaxLineBytes);
  pending_.clear();
  pending_.shrink_to_fit();
  return false;
}

bool LineReader::Feed(std::string_view chunk, const LineFn& onLine) {
  if (!error_.empty()) return false;
  while (!chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + chunk.size() > kMaxLineBytes) return tooLong();
      pending_.append(chunk);
      return true;
    }
    if (pending_.size() + nl > kMaxLineBytes) return tooLong();
    if (pending_.empty()) {
      onLine(dropCR(chunk.substr(0, nl)));  // the common case: no copy
    } else {
      pending_.append(chunk.substr(0, nl));
      std::string line;
      line.swap(pending_);
      onLine(dropCR(line));
    }
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

bool LineReader::Finish(const LineFn& onLine) {
  if (!error_.empty()) return false;
  if (!pending_.empty()) {
    std::string line;
    line.swap(pending_);
    onLine(dropCR(line));
  }
  return true;
}

}  // namespace nimbrel::richstreamer
