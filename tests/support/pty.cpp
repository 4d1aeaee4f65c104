/*
 * Runs a program on a pseudo-terminal and exchanges bytes with it through the master side. Start
 * hands forkOnPty to the shared Child::Spawn and keeps the master descriptor, made non-blocking.
 * Output is read in pump() alone, which WaitFor and Wait call in short slices until a deadline;
 * input the terminal cannot take yet stays in pendingInput_ for the same calls. When the other
 * side has closed, master_ becomes -1, and the loops treat that as the end of output.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Strips escape sequences; when `rawIndex` is given it receives, for every
// kept character, its offset in `text`.
std::string strip(std::string_view text, std::vector<size_t>* rawIndex) {
  // For ESC [ 1 m O K the result is "OK" and rawIndex receives 4 and 5, the offsets of the two
  // kept characters.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto keep = [&](size_t at) {
    out.push_back(text[at]);
    if (rawIndex) rawIndex->push_back(at);
  };
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      keep(i++);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a sequence still arriving
    const char kind = text[i + 1];
    size_t j = i + 2;
    if (kind == '[') {  // CSI: parameters, intermediates, one final byte
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x2f)
        ++j;
      // The final byte is skipped too. A sequence cut off by the end of the text is dropped whole,
      // so its parameters never show up as text; WaitFor strips again when more has arrived.
      i = j < text.size() ? j + 1 : text.size();
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // OSC and other strings: up to BEL or ESC '\'
      while (j < text.size() && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      // BEL is one byte and ESC '\' two, hence the different steps past the terminator.
      if (j >= text.size()) i = text.size();
      else i = text[j] == '\x07' ? j + 1 : j + 2;
    } else {  // ESC, intermediates, final byte (ESC ( B, ESC 7, ESC =)
      // Scanning restarts right after ESC because that byte may already be the final one: ESC 7
      // moves i by 2, ESC ( B by 3.
      j = i + 1;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x2f)
        ++j;
      i = j < text.size() ? j + 1 : text.size();
    }
  }
  return out;
}

}  // namespace

std::string KeySequence(Key key) {
  switch (key) {
    case Key::Enter: return "\r";
    case Key::Esc: return "\x1b";
    case Key::CtrlC: return "\x03";
    case Key::CtrlD: return "\x04";
    case Key::Tab: return "\t";
    case Key::Backspace: return "\x7f";
    case Key::Up: return "\x1b[A";
    case Key::Down: return "\x1b[B";
    case Key::Right: return "\x1b[C";
    case Key::Left: return "\x1b[D";
  }
  return "";
}

std::string StripAnsi(std::string_view text) { return strip(text, nullptr); }

namespace {
// The terminal harness's fork: forkpty makes the child a session leader with
// the terminal as its controlling terminal and standard streams, so Ctrl-C
// typed on it reaches the child's group.
struct PtyFork {
  // Stays -1 until forkpty fills it in, which is how Start knows whether there is a descriptor to
  // close.
  int master = -1;
  winsize size{};
};
pid_t forkOnPty(void* context) {
  auto* f = static_cast<PtyFork*>(context);
  return forkpty(&f->master, nullptr, nullptr, &f->size);
}
}  // namespace

PtyProcess PtyProcess::Start(const std::string& program, const RunOptions& options, TerminalSize size) {
  PtyFork f;
  f.size.ws_row = size.rows;
  f.size.ws_col = size.cols;
  PtyProcess p;
  try {
    p.child_ = detail::Child::Spawn(program, options, /*terminal=*/true, forkOnPty, &f);
  } catch (...) {
    // Spawn also throws after a successful fork, when the child could not change directory or
    // exec. The master is open by then but p does not own it yet.
    if (f.master >= 0) close(f.master);
    throw;
  }
  p.master_ = f.master;
  // Without close-on-exec, programs started later would inherit the master and keep this terminal
  // open.
  fcntl(p.master_, F_SETFD, FD_CLOEXEC);
  // pump() reads until EAGAIN and flushInput() stops on it, so a blocking descriptor would hang
  // both.
  fcntl(p.master_, F_SETFL, fcntl(p.master_, F_GETFL) | O_NONBLOCK);
  // No end-of-file follows this data; a test that needs one has to press Ctrl-D.
  if (options.stdinData) p.Type(*options.stdinData);
  return p;
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : child_(std::move(other.child_)),
      master_(other.master_),
      timedOut_(other.timedOut_),
      searchFrom_(other.searchFrom_),
      pendingInput_(std::move(other.pendingInput_)),
      output_(std::move(other.output_)) {
  // The destructor of the moved-from object must not close the descriptor that now belongs here.
  other.master_ = -1;
}

PtyProcess::~PtyProcess() {
  child_.KillGroupAndReap();
  if (master_ >= 0) close(master_);
}

void PtyProcess::Type(std::string_view text) {
  // New text goes behind whatever is still queued, so keys arrive in the order they were typed.
  pendingInput_.append(text);
  flushInput();
}

void PtyProcess::flushInput() {
  while (master_ >= 0 && !pendingInput_.empty()) {
    const ssize_t n = write(master_, pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;  // the terminal's input queue is full; pump() retries
    } else {
      // Drop the rest on any other result; kept, it would make each later pump() ask for POLLOUT
      // again.
      pendingInput_.clear();
      return;
    }
  }
}

void PtyProcess::Resize(TerminalSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyProcess::Signal(int sig) { child_.Signal(sig, /*wholeGroup=*/true); }

void PtyProcess::pump(std::chrono::milliseconds slice) {
  if (master_ < 0) {
    // With the terminal gone there is nothing to poll. The sleep, 5 ms at most, keeps Wait from
    // spinning while the child still runs.
    usleep(static_cast<useconds_t>(std::min<int64_t>(slice.count(), 5) * 1000));
    return;
  }
  // POLLOUT is requested only with input queued; a terminal ready for writing would otherwise end
  // every poll at once.
  pollfd fd{master_, static_cast<short>(POLLIN | (pendingInput_.empty() ? 0 : POLLOUT)), 0};
  if (poll(&fd, 1, static_cast<int>(slice.count())) <= 0) return;
  if (fd.revents & POLLOUT) flushInput();
  char buf[65536];
  // Also entered when only POLLOUT was reported; the read then gives EAGAIN and the master stays
  // open.
  for (;;) {
    const ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
      output_.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // EIO: every holder of the terminal's other side has closed it.
      if (got == 0 || errno != EAGAIN) {
        close(master_);
        master_ = -1;
      }
      return;
    }
  }
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The search comes before the end checks below, so text that arrived earlier or in the last
    // pump() is still found.
    const std::string_view unread = std::string_view(output_).substr(searchFrom_);
    if (size_t at = unread.find(text); at != std::string_view::npos) {
      searchFrom_ += at + text.size();
      return true;
    }
    std::vector<size_t> rawIndex;
    const std::string plain = strip(unread, &rawIndex);
    if (size_t at = plain.find(text); at != std::string::npos && !text.empty()) {
      // Turns the match in stripped text back into a raw offset. With ESC [ 1 m O K ESC [ 0 m
      // unread and "OK" wanted, rawIndex[1] is 5, so searchFrom_ moves by 6, to the start of the
      // reset sequence.
      searchFrom_ += rawIndex[at + text.size() - 1] + 1;
      return true;
    }
    if (master_ < 0 || detail::Remaining(deadline).count() == 0) return false;
    pump(std::min(detail::Remaining(deadline), std::chrono::milliseconds(50)));
  }
}

RunResult PtyProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!child_.Reaped()) {
    if (child_.Exited()) {
      child_.KillGroupAndReap();  // also ends anything it left running in its session's group
      break;
    }
    if (detail::Remaining(deadline).count() == 0) {
      timedOut_ = true;
      child_.KillGroupAndReap();
      break;
    }
    // Reading goes on while the child runs, since a full terminal buffer would block its writes
    // and keep it from ending.
    pump(std::min(detail::Remaining(deadline), std::chrono::milliseconds(20)));
  }
  // The drain may use what is left of the timeout, but gets at least 2 s: a child killed at its
  // deadline still has its last output collected. It ends early once pump() closes the master.
  const auto drainDeadline = std::max(deadline, Clock::now() + std::chrono::seconds(2));
  while (master_ >= 0 && detail::Remaining(drainDeadline).count() > 0)
    pump(std::min(detail::Remaining(drainDeadline), std::chrono::milliseconds(50)));

  RunResult result;
  detail::FillStatus(result, child_.Status());
  result.timedOut = timedOut_;
  result.out = output_;
  return result;
}

}  // namespace nimbrel::testing
