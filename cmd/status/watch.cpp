// The status dashboard's watch loop: one thread waits on the keyboard, the
// signal pipe, the resize pipe and the next tick, so nothing runs behind its
// back and every way out passes through the raw-mode guard.

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "cmd/status/status.h"
#include "lib/interrupt/interrupt.h"
#include "pkg/tui/rawmode.h"
#include "pkg/tui/resize.h"

namespace nimbrel::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kCtrlC = 0x03;

enum class Exit { None, Quit, Interrupt, EndOfInput };

// Writes the whole frame with as few writes as the kernel allows (one, for a
// frame that fits the terminal's buffer), so the screen never shows half of it.
Result<> writeFrame(iostreams::IOStreams& io, std::string_view frame) {
  io.Out.flush();  // lines logged or traced before the frame come first
  if (io.OutFd < 0) {
    io.Out << frame << std::flush;
    return {};
  }
  while (!frame.empty()) {
    ssize_t n = write(io.OutFd, frame.data(), frame.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("writing the dashboard: {}", std::strerror(errno)));
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What the bytes typed since the last look ask for.
Exit readKeys(int fd) {
  unsigned char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Exit::None;
  if (n <= 0) return Exit::EndOfInput;  // end of input, or the terminal is gone
  for (ssize_t i = 0; i < n; ++i) {
    // Esc alone or as the start of any sequence (an arrow key) quits, as the footer promises.
    if (buf[i] == 'q' || buf[i] == 'Q' || buf[i] == kEsc) return Exit::Quit;
    // Ctrl+C arrives as a byte in raw mode; it quits like the signal it would have been.
    if (buf[i] == kCtrlC) return Exit::Interrupt;
  }
  return Exit::None;
}

int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

Outcome runStatusWatch(int intervalSeconds, bool colorOption, iostreams::IOStreams& io) {
  logger::Logger& log = io.Log();
  if (intervalSeconds <= 0)
    return Fail(fmt::format("invalid --watch interval {}: the dashboard needs at least 1 second between refreshes",
                            intervalSeconds));

  interrupt::Scope signals;
  auto resizes = tui::ResizeWatch::Open();
  if (!resizes) return Fail("watching for terminal resizes: " + resizes.error());

  // Fully raw, output included: every line of a frame ends in "\r\n" itself.
  auto raw = tui::RawMode::Enter(io.InFd, tui::RawModeOptions{.keepOutputProcessing = false});
  if (!raw) return LogFailure(fmt::format("Failed to set terminal to raw mode: {}", raw.error()));
  // From here every way out (return, failure, signal) restores the terminal:
  // the guard on return, the signal handlers before a signal is handed on.

  const bool debugOn = statusDebugEnabled();
  const std::string footer =
      fmt::format("\r\nUpdating Cluster Info every {} Seconds: Press Esc or Q to quit.\r\n", intervalSeconds);
  const ncp::Client client = ncp::NewClient();
  StatusSnapshot snapshot;

  // Renders the last snapshot at the terminal's current width: trace lines
  // first (the clear below hides them), then the frame in one write.
  auto draw = [&](std::string& debug) -> Result<> {
    std::string body = formatStatus(snapshot, colorOption, io.TerminalWidth(), debugOn ? &debug : nullptr);
    if (!debug.empty()) io.Out << debug << std::flush;
    std::string frame;
    frame.reserve(body.size() + footer.size() + 8);
    frame += "\x1b[H\x1b[2J";
    frame += body;
    frame += footer;
    return writeFrame(io, frame);
  };
  // Fetches first and clears the screen only when the new frame is ready, so
  // it never stays blank while the requests run.
  auto refresh = [&]() -> Result<> {
    std::string debug;
    snapshot = gatherStatus(client, io, debugOn ? &debug : nullptr);
    return draw(debug);
  };

  const auto period = std::chrono::seconds(intervalSeconds);
  if (auto drawn = refresh(); !drawn) return Fail(drawn.error());
  Clock::time_point nextTick = Clock::now() + period;

  auto leave = [&](std::string_view message) -> Outcome {
    raw->Restore();
    log.Info(message);
    return {};
  };

  for (;;) {
    pollfd fds[3] = {{signals.Fd(), POLLIN, 0}, {io.InFd, POLLIN, 0}, {(*resizes)->ReadFd(), POLLIN, 0}};
    int ready = poll(fds, 3, pollTimeout(nextTick));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("waiting for keys: {}", std::strerror(errno)));
    }
    if (fds[0].revents != 0 && signals.Interrupted())
      return leave("Received interrupt signal. Exiting status watch mode.");
    if (fds[1].revents != 0) {
      switch (readKeys(io.InFd)) {
        case Exit::Quit:
          return leave("Exiting status watch mode.");
        case Exit::Interrupt:
          return leave("Received interrupt signal. Exiting status watch mode.");
        case Exit::EndOfInput:
          return leave("Input ended. Exiting status watch mode.");
        case Exit::None:
          break;
      }
    }
    if (fds[2].revents != 0 && (*resizes)->Take()) {
      std::string debug;
      if (auto drawn = draw(debug); !drawn) return Fail(drawn.error());
    }
    if (Clock::now() >= nextTick) {
      if (auto drawn = refresh(); !drawn) return Fail(drawn.error());
      // Ticks missed during a slow refresh are not made up: at most one is due at a time.
      nextTick += period;
      if (const auto now = Clock::now(); nextTick <= now) nextTick = now + period;
    }
  }
}

}  // namespace nimbrel::cmd
