#include "pkg/richstreamer/richstreamer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/interrupt/interrupt.h"
#include "pkg/logger/logger.h"
#include "pkg/richstreamer/linereader.h"
#include "pkg/richstreamer/progress.h"
#include "pkg/richstreamer/streamer.h"
#include "pkg/richstreamer/text.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/rawmode.h"

namespace nimbrel::richstreamer {
namespace {

// Collects written bytes and hands the complete lines to the display in one
// message per flush (once per chunk of the body); an unfinished line (an open
// progress line) waits for its line feed.
class DisplayWriter final : public Writer {
 public:
  explicit DisplayWriter(ProgressDisplay& display) : display_(display) {}

  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    buffer_.append(bytes);
    std::size_t last = buffer_.rfind('\n');
    if (last == std::string::npos) return;
    std::string rest = buffer_.substr(last + 1);
    buffer_.resize(last + 1);
    display_.PrintLines(std::move(buffer_));
    buffer_ = std::move(rest);
  }

  /// Prints what is left without a line feed.
  void Flush() {
    std::lock_guard lock(mu_);
    if (!buffer_.empty()) display_.Print(std::move(buffer_));
    buffer_.clear();
  }

 private:
  ProgressDisplay& display_;
  std::mutex mu_;
  std::string buffer_;
};

// Whether the first line of an answer shows it is a web page, not a log.
bool looksLikeHTML(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);  // a byte order mark
  std::string head = ToLowerASCII(t.substr(0, 16));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace

// Hands rendered text to a function.
class FunctionWriter final : public Writer {
 public:
  explicit FunctionWriter(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view bytes) override { fn_(bytes); }

 private:
  std::function<void(std::string_view)> fn_;
};

// Writes to another writer and hands the same text to a function.
class TeeWriter final : public Writer {
 public:
  TeeWriter(Writer& out, std::function<void(std::string_view)> copy) : out_(out), copy_(std::move(copy)) {}
  // The copy first: what the screen shows is then already saved, even when
  // the process is killed between the two writes.
  void Write(std::string_view bytes) override {
    copy_(bytes);
    out_.Write(bytes);
  }

 private:
  Writer& out_;
  std::function<void(std::string_view)> copy_;
};

struct LiveStream::Impl {
  Impl(iostreams::IOStreams& io, StreamOptions opts)
      : io(io), options(std::move(opts)), tracker(options.ClusterID) {
    displayMode = !options.Quiet && io.OutTTY && !iostreams::DumbTerminal();
    if (options.Quiet) {
      quietWriter = std::make_unique<FunctionWriter>([](std::string_view) {});
      writer = quietWriter.get();
    } else if (displayMode) {
      display = std::make_unique<ProgressDisplay>(io.Out, BarOptions{.width = 40, .color = io.Color},
                                                  [&io] { return io.TerminalWidth(); });
      displayWriter = std::make_unique<DisplayWriter>(*display);
      writer = displayWriter.get();
      display->Start();
      // The display owns the keyboard while the stream is open.
      if (io.InTTY && io.InFd >= 0) {
        keyboardFd = io.InFd;
        if (auto r = tui::RawMode::Enter(io.InFd)) raw.emplace(std::move(*r));
      }
    } else {
      plainWriter = std::make_unique<OstreamWriter>(io.Out);
      writer = plainWriter.get();
    }
    if (options.CopyText) {
      if (!displayMode && !io.Color) {
        // Standard output already gets the plain rendering: copy what it gets.
        teeWriter = std::make_unique<TeeWriter>(*writer, options.CopyText);
        writer = teeWriter.get();
      } else {
        copyWriter = std::make_unique<FunctionWriter>(options.CopyText);
        copyStreamer = std::make_unique<StatefulStreamer>(*copyWriter, StreamerOptions{});
      }
    }
    streamer = std::make_unique<StatefulStreamer>(
        *writer,
        StreamerOptions{.color = io.Color, .eraseReplacedLine = displayMode, .overprint = displayMode});
    startWatcher();
  }

  ~Impl() {
    if (!finished) finish("stream closed before its end");
  }

  // --- reader side ---

  bool feed(std::string_view chunk) {
    if (finished || interrupted.load() || !streamError.empty()) return false;
    lines.Feed(chunk, [this](std::string_view line) { handleLine(line); });
    flushChunk();
    return streamError.empty();
  }

  void handleLine(std::string_view line) {
    if (interrupted.load() || !streamError.empty()) return;
    if (!sawText && !TrimSpace(line).empty()) {
      sawText = true;
      if (looksLikeHTML(line)) {
        streamError = "the answer is an HTML page, not a live log (is NCP_URL the platform's address?)";
        return;
      }
    }
    if (options.OnLine) options.OnLine(line);
    std::optional<double> fraction = tracker.ObserveLine(line);
    if (fraction) pendingFraction = fraction;
    if (!clusterIDTold && !tracker.Result().ClusterID.empty()) {
      clusterIDTold = true;
      if (options.OnClusterID) options.OnClusterID(tracker.Result().ClusterID);
    }
    if (!jobIDTold && !tracker.Result().JobID.empty()) {
      jobIDTold = true;
      if (options.OnJobID) options.OnJobID(tracker.Result().JobID);
    }
    streamer->ProcessLine(line);
    if (copyStreamer) copyStreamer->ProcessLine(line);
  }

  // What a chunk rendered goes out in one piece; the bar moves once per chunk.
  void flushChunk() {
    if (copyStreamer) copyStreamer->Flush();
    streamer->Flush();
    if (pendingFraction && display) display->SetFraction(*pendingFraction);
    pendingFraction.reset();
  }

  Result<JobResult> finish(std::optional<std::string> transportError) {
    if (finished) return nimbrel::Fail("stream already finished");
    finished = true;
    if (!transportError && !interrupted.load() && streamError.empty()) {
      lines.Finish([this](std::string_view line) { handleLine(line); });
    }
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    stopWatcher();
    // A signal that arrived after the watcher stopped still ends the process.
    if (signals) {
      if (int sig = signals->Signal(); sig != 0 && !interrupted.exchange(true)) dieBySignal(sig);
      signals.reset();
    }
    if (interrupted.load()) return nimbrel::Fail("interrupted");
    flushChunk();
    if (copyStreamer) copyStreamer->Finish();
    streamer->Finish();
    stopDisplay();
    if (!streamError.empty()) return nimbrel::Fail(streamError);
    if (transportError) return nimbrel::Fail(*transportError);
    return tracker.Result();
  }

  // --- interruption ---

  void startWatcher() {
    signals = std::make_unique<interrupt::Scope>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    stopRead = fds[0];
    stopWrite = fds[1];
    watcher = std::thread([this] { watch(); });
  }

  void stopWatcher() {
    if (!watcher.joinable()) return;
    char b = 0;
    ssize_t ignored = write(stopWrite, &b, 1);
    (void)ignored;
    watcher.join();
    close(stopRead);
    close(stopWrite);
  }

  void watch() {
    tui::KeyDecoder keys;
    int signalFd = signals ? signals->Fd() : -1;
    for (;;) {
      pollfd fds[3] = {{stopRead, POLLIN, 0}, {signalFd, POLLIN, 0}, {keyboardFd, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        signalFd = -1;  // stays readable; one interrupt is acted on once
        if (int sig = signals->Signal(); sig != 0) interruptBySignal(sig);
      }
      if (fds[2].revents != 0) {
        char buf[64];
        ssize_t n = read(keyboardFd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          keyboardFd = -1;  // the keyboard is gone; keep watching signals
          continue;
        }
        keys.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (auto key = keys.Pop()) {
          if (key->code == tui::KeyCode::CtrlC && interruptByKey()) return;
        }
      }
    }
  }

  // Ctrl+C while the stream is open: the display ends, the caller cleans up,
  // the process ends with status 1. Returns when a test's ExitProcess returns.
  bool interruptByKey() {
    {
      std::lock_guard lock(mu);
      if (closing || interrupted.exchange(true)) return false;
    }
    shutDown();
    if (options.OnInterrupt) options.OnInterrupt();
    flushAll();
    tellInterrupted();
    if (options.ExitProcess) {
      options.ExitProcess(1);
      return true;
    }
    interrupt::Exit(1);
  }

  // A signal ends the process even while the stream is closing: clean up,
  // then die by the signal so the parent sees it.
  void interruptBySignal(int sig) {
    if (interrupted.exchange(true)) return;
    dieBySignal(sig);
  }

  [[noreturn]] void dieBySignal(int sig) {
    shutDown();
    if (options.OnInterrupt) options.OnInterrupt();
    flushAll();
    if (sig == SIGINT && io.ErrTTY) tellInterrupted();
    interrupt::Die(sig);
  }

  void shutDown() {
    stopDisplay();
    if (raw) raw->Restore();
  }

  void stopDisplay() {
    std::call_once(displayStopped, [this] {
      if (!display) return;
      displayWriter->Flush();
      display->Stop();
      if (raw) raw->Restore();
    });
  }

  // One line on standard error saying what the interrupt stopped.
  void tellInterrupted() {
    if (options.InterruptNotice.empty()) return;
    io.ErrOut << options.InterruptNotice << '\n';
    io.ErrOut.flush();
  }

  void flushAll() {
    io.Out.flush();
    std::fflush(nullptr);
  }

  iostreams::IOStreams& io;
  StreamOptions options;
  OutcomeTracker tracker;
  LineReader lines;
  std::string streamError;  // why the body is not rendered to its end
  bool sawText = false;     // a line that is not blank has arrived
  std::optional<double> pendingFraction;
  bool displayMode = false;
  std::unique_ptr<ProgressDisplay> display;
  std::unique_ptr<DisplayWriter> displayWriter;
  std::unique_ptr<OstreamWriter> plainWriter;
  Writer* writer = nullptr;
  std::unique_ptr<StatefulStreamer> streamer;
  std::unique_ptr<TeeWriter> teeWriter;            // plain output and its copy
  std::unique_ptr<FunctionWriter> copyWriter;      // the copy's own rendering
  std::unique_ptr<StatefulStreamer> copyStreamer;  // when the screen's rendering differs
  bool jobIDTold = false;
  bool clusterIDTold = false;
  std::unique_ptr<FunctionWriter> quietWriter;  // drops the rendering
  std::optional<tui::RawMode> raw;

  std::unique_ptr<interrupt::Scope> signals;
  int keyboardFd = -1;
  int stopRead = -1, stopWrite = -1;
  std::thread watcher;
  std::mutex mu;
  bool closing = false;  // under mu: the reader is finishing; Ctrl+C no longer interrupts
  std::atomic<bool> interrupted{false};
  std::once_flag displayStopped;
  bool finished = false;
};

LiveStream::LiveStream(iostreams::IOStreams& io, StreamOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

LiveStream::~LiveStream() = default;

bool LiveStream::Feed(std::string_view chunk) { return impl_->feed(chunk); }

Result<JobResult> LiveStream::Finish() { return impl_->finish(std::nullopt); }

Result<JobResult> LiveStream::Fail(std::string error) { return impl_->finish(std::move(error)); }

Result<JobResult> StreamRealtime(iostreams::IOStreams& io, const ChunkSource& body, StreamOptions options) {
  LiveStream stream(io, std::move(options));
  auto read = body([&stream](std::string_view chunk) { return stream.Feed(chunk); });
  return read ? stream.Finish() : stream.Fail(read.error());
}

Result<JobResult> StreamRealtime(iostreams::IOStreams& io, std::istream& body, StreamOptions options) {
  return StreamRealtime(
      io,
      [&body](const ChunkSink& sink) -> Result<void> {
        char buf[32 * 1024];
        while (body) {
          body.read(buf, sizeof buf);
          std::streamsize n = body.gcount();
          if (n > 0 && !sink(std::string_view(buf, static_cast<std::size_t>(n)))) return {};
        }
        if (body.bad()) return nimbrel::Fail("reading the stream failed");
        return {};
      },
      std::move(options));
}

}  // namespace nimbrel::richstreamer
