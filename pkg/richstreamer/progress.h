#pragma once
// The live progress display: a bar at the bottom of the terminal that
// animates toward the latest fraction, with finished lines printed above it.
// ProgressView renders frames (pure, tested with a fake clock); ProgressDisplay
// runs it on its own thread, fed through a bounded blocking queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::richstreamer {

struct BarOptions {
  int width = 40;      ///< columns, the percentage text included
  bool color = false;  ///< filled part green, empty part grey
};

class ProgressView {
 public:
  explicit ProgressView(BarOptions options) : options_(options) {}

  /// The fraction to move toward (0 to 1; a smaller one moves the bar back).
  void SetTarget(double fraction);
  double Target() const { return target_; }
  /// The fraction drawn now.
  double Shown() const { return shown_; }
  bool Animating() const { return shown_ != target_; }
  /// Moves the animation on by `seconds` (a critically damped spring: quick,
  /// smooth, no overshoot, settled in about half a second).
  void Advance(double seconds);
  /// Jumps to the target.
  void Snap();

  /// The bar: filled "█", empty "░", then " %3.0f%%"; narrowed to leave the
  /// terminal's last column free so it never wraps.
  std::string Bar(int terminalWidth) const;
  /// The bytes of one frame: each line printed above the bar, then the bar redrawn.
  std::string Frame(const std::vector<std::string>& lines, int terminalWidth) const;
  /// Appends one line as a frame prints it above the bar.
  static void AppendLine(std::string& frame, std::string_view line);
  /// Appends the bar as a frame ends with it.
  void AppendBar(std::string& frame, int terminalWidth) const;

 private:
  BarOptions options_;
  double target_ = 0;
  double shown_ = 0;
  double velocity_ = 0;
};

/// ProgressView on its own thread. Messages are queued in order; a sender
/// waits while the queue is full. After Stop() messages are dropped.
class ProgressDisplay {
 public:
  ProgressDisplay(std::ostream& out, BarOptions options, std::function<int()> terminalWidth);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  /// Draws the bar at 0 and starts the thread.
  void Start();
  bool SetFraction(double fraction);
  /// Prints a finished line (without its line feed) above the bar.
  bool Print(std::string line);
  /// Prints finished lines, each ended by a line feed, above the bar: one
  /// message for many lines, so a fast stream is drawn in few frames.
  bool PrintLines(std::string lines);
  /// Prints what is still queued, draws the bar at its target as the last
  /// frame, ends that line and waits for the thread. Idempotent.
  void Stop();

 private:
  struct Message {
    bool isFraction = false;
    double fraction = 0;
    std::string line;    ///< one line, or several each ended by "\n" (block)
    bool block = false;  ///< `line` holds whole lines with their line feeds
  };
  bool push(Message message);
  void run();

  static constexpr std::size_t kCapacity = 64;

  std::ostream& out_;
  ProgressView view_;
  std::function<int()> terminalWidth_;
  std::mutex mu_;
  std::condition_variable ready_;  // messages or quit for the thread
  std::condition_variable room_;   // space in the queue for senders
  std::deque<Message> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace nimbrel::richstreamer
