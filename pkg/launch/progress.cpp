/*
 * Draws the packing counter and the upload bar as one line on standard error that is rewritten in
 * place. The Render functions build the text from plain numbers, while UploadProgress decides when
 * to draw it and tracks whether a line is still open. Packing and Update share one redraw limit;
 * PackingDone erases the counter, whereas Finish leaves the bar on screen and moves to the next
 * line. Nothing is written unless standard error is a capable terminal.
 */
#include "pkg/launch/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace nimbrel::launch {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr std::string_view kEraseToEnd = "\x1b[K";

std::string repeat(std::string_view cell, int n) {
  std::string out;
  // Without the clamp a negative count would convert to a huge size_t and the reserve would throw.
  out.reserve(cell.size() * static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // 1536 bytes give 1.5 and print as "1.5 KiB". The unit index stops at 4, so larger values stay
  // in PiB.
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // Round first, so 1023.96 KiB reads as 1.0 MiB rather than 1024.0 KiB.
  while (std::round(value * 10) / 10 >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string RenderUploadLine(std::int64_t sent, std::int64_t total, double bytesPerSecond, int width, bool color) {
  constexpr std::string_view kLabel = "Uploading ";
  double fraction = total > 0 ? std::clamp(static_cast<double>(sent) / static_cast<double>(total), 0.0, 1.0) : 0.0;
  // Rounding down keeps 99.9% at 99%, so 100% appears only once the whole total is sent.
  std::string percent = fmt::format(" {:3.0f}%", std::floor(fraction * 100));
  std::string sizes = fmt::format("  {} / {}", FormatBytes(sent), FormatBytes(total));
  std::string rate = bytesPerSecond >= 0 ? fmt::format("  {}/s", FormatBytes(static_cast<std::int64_t>(bytesPerSecond)))
                                         : std::string();

  // Never write into the terminal's last column: a full line would wrap.
  int room = std::max(width - 1, 0);
  constexpr int kMinBar = 10;
  auto fits = [&](std::size_t extra) {
    return static_cast<int>(kLabel.size() + percent.size() + extra) + kMinBar <= room;
  };
  // The rate is dropped first, then the sizes. With 1.0 MiB of 4.0 MiB at 512.0 KiB/s, label,
  // percent, sizes and rate take 10, 5, 19 and 13 columns. At width 80 they fit and leave a bar of
  // 79 - 47 = 32; at width 50 the rate goes and the bar gets 49 - 34 = 15.
  if (!fits(sizes.size() + rate.size())) rate.clear();
  if (!fits(sizes.size() + rate.size())) sizes.clear();
  int barWidth = room - static_cast<int>(kLabel.size() + percent.size() + sizes.size() + rate.size());
  barWidth = std::clamp(barWidth, kMinBar, 40);

  int filled = static_cast<int>(std::floor(fraction * barWidth));
  std::string bar;
  if (color) {
    bar = "\x1b[32m" + repeat("█", filled) + "\x1b[90m" + repeat("░", barWidth - filled) + "\x1b[0m";
  } else {
    bar = repeat("█", filled) + repeat("░", barWidth - filled);
  }
  return std::string(kLabel) + bar + percent + sizes + rate;
}

std::string RenderPackingLine(std::uint64_t entries, std::uint64_t bytes) {
  return fmt::format("Packing workdir: {} {}, {}", entries, entries == 1 ? "entry" : "entries",
                     FormatBytes(static_cast<std::int64_t>(bytes)));
}

UploadProgress::UploadProgress(iostreams::IOStreams& io, std::function<Clock::time_point()> now)
    : err_(io.ErrOut), io_(io), now_(std::move(now)), enabled_(io.ErrTTY && !iostreams::DumbTerminal()) {}

UploadProgress::~UploadProgress() { Finish(); }

// A true answer also records the time as the last redraw, so call it only when a draw follows.
bool UploadProgress::due() {
  Clock::time_point t = now_();
  if (drawnOnce_ && t - lastDraw_ < kRedrawEvery) return false;
  drawnOnce_ = true;
  lastDraw_ = t;
  return true;
}

void UploadProgress::draw(const std::string& line) {
  err_ << '\r' << line << kEraseToEnd;
  err_.flush();
  lineOpen_ = true;
}

void UploadProgress::Packing(std::uint64_t entries, std::uint64_t bytes) {
  if (!enabled_ || !due()) return;
  draw(RenderPackingLine(entries, bytes));
}

void UploadProgress::PackingDone() {
  if (!enabled_ || !lineOpen_) return;
  err_ << '\r' << kEraseToEnd;
  err_.flush();
  lineOpen_ = false;
  // Lets the first upload bar appear at once instead of waiting out the interval since the last
  // counter.
  drawnOnce_ = false;
}

void UploadProgress::Update(std::int64_t sent, std::int64_t total) {
  // Headers go out before the first body byte; drawing only from then on keeps
  // the bar below any line logged while the request was being prepared.
  if (!enabled_ || uploadDone_ || total <= 0 || sent <= 0) return;
  Clock::time_point t = now_();
  if (!started_) {
    started_ = true;
    start_ = t;
  }
  double seconds = std::chrono::duration<double>(t - start_).count();
  // In the first 50 ms the rate would be erratic; -1 tells RenderUploadLine to leave it out.
  double rate = seconds > 0.05 ? static_cast<double>(sent) / seconds : -1;
  bool complete = sent >= total;
  // The final update skips the redraw limit, so the bar does not stop short of 100%.
  if (!complete && !due()) return;
  draw(RenderUploadLine(sent, total, rate, io_.TerminalWidth(), io_.ErrColor));
  if (complete) {
    // Later calls with the same totals then return early instead of drawing a second bar.
    uploadDone_ = true;
    Finish();
  }
}

// Does nothing when no line is open, so Update, the pipeline and the destructor can each call it
// without adding blank lines.
void UploadProgress::Finish() {
  if (!enabled_ || !lineOpen_) return;
  err_ << '\n';
  err_.flush();
  lineOpen_ = false;
}

}  // namespace nimbrel::launch
