/*
 * Draws a text bar that is redrawn in place while finished lines scroll above it. Senders queue
 * messages under mu_; run() swaps the whole queue out, applies it to view_, moves the spring on
 * and writes the frame as one string. Once Start() has drawn the first bar, this class touches
 * view_ and out_ only from the drawing thread, so the lock covers just queue_ and closed_. Setting
 * closed_ makes run() draw a last frame and return.
 */
#include "pkg/richstreamer/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pkg/tui/style.h"

namespace nimbrel::richstreamer {
namespace {

constexpr double kAngularFrequency = 18.0;  // higher settles faster
constexpr double kSettled = 1e-3;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 60);

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * std::max(0, n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

void ProgressView::SetTarget(double fraction) { target_ = std::clamp(fraction, 0.0, 1.0); }

void ProgressView::Advance(double seconds) {
  if (!Animating() || seconds <= 0) return;
  // Closed form of a critically damped spring over the step, so the result
  // does not depend on how the time is sliced into frames.
  const double w = kAngularFrequency;
  // c1 is the distance from the target and c2 carries the current velocity over, so a target
  // changed in mid-move bends the motion without a jerk. From rest at 0 toward 1, a step of 1/60 s
  // gives e = exp(-0.3) = 0.741 and shown_ = 1 - 1.3 * 0.741, about 0.037.
  const double c1 = shown_ - target_;
  const double c2 = velocity_ + w * c1;
  const double e = std::exp(-w * seconds);
  shown_ = target_ + (c1 + c2 * seconds) * e;
  velocity_ = (c2 - w * (c1 + c2 * seconds)) * e;
  // The decay only approaches the target; Animating() compares exactly, so this snap is what lets
  // run() go back to sleep.
  if (std::abs(shown_ - target_) < kSettled && std::abs(velocity_) < kSettled) Snap();
}

void ProgressView::Snap() {
  shown_ = target_;
  velocity_ = 0;
}

std::string ProgressView::Bar(int terminalWidth) const {
  const int width = std::min(options_.width, std::max(terminalWidth - 1, 10));
  const double shown = std::clamp(shown_, 0.0, 1.0);
  std::string percent = fmt::format(" {:3.0f}%", shown * 100);
  // The percent text is ASCII, so its byte count equals its columns. With width 40 and shown 0.5,
  // 5 go to the text, 35 are cells and 17.5 rounds to 18 filled.
  const int cells = std::max(0, width - static_cast<int>(percent.size()));
  const int filled = std::clamp(static_cast<int>(std::lround(cells * shown)), 0, cells);
  const tui::Style filledStyle{.fg = tui::Color::Palette(2)};
  const tui::Style emptyStyle{.fg = tui::Color::RGB(0x606060)};
  return filledStyle.Render(repeat("\u2588", filled), options_.color) +
         emptyStyle.Render(repeat("\u2591", cells - filled), options_.color) + percent;
}

void ProgressView::AppendLine(std::string& frame, std::string_view line) {
  // Wipes the bar off the current row; the line feed then leaves the cursor on a fresh row for the
  // next line or the bar.
  frame.append("\r\x1b[K");
  frame.append(line);
  frame.push_back('\n');
}

void ProgressView::AppendBar(std::string& frame, int terminalWidth) const {
  frame.push_back('\r');
  frame.append(Bar(terminalWidth));
  // Erasing after the drawing removes the tail of a longer earlier bar without blanking the row
  // first.
  frame.append("\x1b[K");
}

std::string ProgressView::Frame(const std::vector<std::string>& lines, int terminalWidth) const {
  std::string frame;
  for (const auto& line : lines) AppendLine(frame, line);
  AppendBar(frame, terminalWidth);
  return frame;
}

ProgressDisplay::ProgressDisplay(std::ostream& out, BarOptions options, std::function<int()> terminalWidth)
    : out_(out), view_(options), terminalWidth_(std::move(terminalWidth)) {}

ProgressDisplay::~ProgressDisplay() { Stop(); }

void ProgressDisplay::Start() {
  if (thread_.joinable()) return;
  out_ << view_.Frame({}, terminalWidth_()) << std::flush;
  thread_ = std::thread([this] { run(); });
}

bool ProgressDisplay::SetFraction(double fraction) { return push(Message{true, fraction, {}}); }

bool ProgressDisplay::Print(std::string line) { return push(Message{false, 0, std::move(line), false}); }

bool ProgressDisplay::PrintLines(std::string lines) {
  if (lines.empty()) return true;
  return push(Message{false, 0, std::move(lines), true});
}

bool ProgressDisplay::push(Message message) {
  std::unique_lock lock(mu_);
  // Stop() also ends this wait, so a sender blocked on a full queue returns false instead of
  // hanging.
  room_.wait(lock, [&] { return closed_ || queue_.size() < kCapacity; });
  if (closed_) return false;
  queue_.push_back(std::move(message));
  ready_.notify_one();
  return true;
}

void ProgressDisplay::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
  // Joined without holding mu_, which run() needs to take the last batch.
  if (thread_.joinable()) thread_.join();
}

void ProgressDisplay::run() {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  std::string lastBar;
  for (;;) {
    std::deque<Message> batch;
    bool quit = false;
    {
      std::unique_lock lock(mu_);
      auto woken = [&] { return closed_ || !queue_.empty(); };
      if (view_.Animating()) {
        ready_.wait_until(lock, last + kFrameInterval, woken);
      } else {
        ready_.wait(lock, woken);
      }
      batch.swap(queue_);
      // Read under the same lock as the swap: push() refuses messages once closed_ is set, so a
      // quitting pass holds all that was still queued.
      quit = closed_;
    }
    room_.notify_all();

    std::string printed;  // the lines of this frame, as the frame prints them
    for (auto& m : batch) {
      if (m.isFraction) {
        view_.SetTarget(m.fraction);
      } else if (m.block) {
        std::string_view rest = m.line;
        std::size_t nl;
        while ((nl = rest.find('\n')) != std::string_view::npos) {
          ProgressView::AppendLine(printed, rest.substr(0, nl));
          rest.remove_prefix(nl + 1);
        }
      } else {
        ProgressView::AppendLine(printed, m.line);
      }
    }
    auto now = Clock::now();
    // After an idle spell, start the animation from now rather than jumping.
    view_.Advance(std::min(std::chrono::duration<double>(now - last).count(), 2.0 / 60));
    last = now;
    if (quit) view_.Snap();

    const int width = terminalWidth_();
    std::string bar = view_.Bar(width);
    // Compares the rendered text, so spring steps too small to change a cell or the percentage
    // write nothing.
    if (!printed.empty() || bar != lastBar || quit) {
      view_.AppendBar(printed, width);
      if (quit) printed += "\n";  // the last frame stays; what follows starts below it
      out_ << printed << std::flush;
      lastBar = std::move(bar);
    }
    if (quit) return;
  }
}

}  // namespace nimbrel::richstreamer
