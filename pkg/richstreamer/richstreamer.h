#pragma once
// Live rendering of a job's or a cluster launch's streamed log.
//
// The HTTP layer hands the response body over chunk by chunk; start the
// stream once the answer is known to be 200 (the display draws at once):
//
//   std::optional<richstreamer::LiveStream> live;
//   auto sent = http::Stream(
//       request,
//       [&](const http::Response& r) {
//         if (r.status != 200) return false;  // error answers are read whole
//         logger::GetLogger().Info("Streaming job output:");
//         live.emplace(io, richstreamer::StreamOptions{.ClusterID = id, .OnInterrupt = removeArchive});
//         return true;
//       },
//       [&](std::string_view chunk) { return live->Feed(chunk); });
//   if (live) {
//     auto result = sent ? live->Finish() : live->Fail(sent.error());
//     if (!result) return Fail("error streaming response: " + result.error());
//   }
//
// or StreamRealtime() does the same around a chunk source.
//
// On a terminal (standard output a TTY, TERM not "dumb") the lines are printed
// above a progress bar drawn by its own thread, and the stream owns the
// keyboard: Ctrl+C ends the display, runs OnInterrupt, restores the terminal
// and ends the process with status 1. Elsewhere the rendered text goes
// straight to standard output, without colour, carriage returns and erase
// sequences included. In both modes SIGINT, SIGTERM and SIGHUP run
// OnInterrupt before the process ends by the signal.

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/stages.h"

namespace nimbrel::richstreamer {

struct StreamOptions {
  /// The cluster the job runs on; empty while a cluster is being launched.
  std::string ClusterID = {};
  /// Runs once when the user interrupts the open stream, before the process
  /// ends: remove temporary files here. Runs on the stream's watcher thread.
  std::function<void()> OnInterrupt = {};
  /// Ends the process after Ctrl+C (status 1). Tests replace it; when it
  /// returns, the stream is abandoned and Finish() fails with "interrupted".
  std::function<void(int status)> ExitProcess = {};
  /// Written on standard error, as one line, when Ctrl+C ends the open stream
  /// on a terminal: what was stopped and where to look next. Empty: nothing.
  std::string InterruptNotice = {};
  /// Receives the stream as the plain rendering prints it (no colour, no
  /// erase sequences), one piece per chunk of the body, whatever the mode:
  /// for a copy on disk. Called on the reading thread.
  std::function<void(std::string_view text)> CopyText = {};
  /// Called once, on the reading thread, when a line first names the job's
  /// id (before that line's text reaches CopyText).
  std::function<void(const std::string& jobID)> OnJobID = {};
  /// Called once, on the reading thread, when the cluster is first known: at
  /// the first line when ClusterID was given, else when a line names it.
  std::function<void(const std::string& clusterID)> OnClusterID = {};
  /// Each line of the body as received (without its line feed, nor a
  /// carriage return before it), on the reading thread, before the ids it
  /// names are reported.
  std::function<void(std::string_view line)> OnLine = {};
  /// Nothing is rendered on standard output (no display, no keyboard): the
  /// caller shows the lines its own way through OnLine. Signals are handled
  /// as always.
  bool Quiet = false;
};

class LiveStream {
 public:
  /// Decides the mode from `io` and, on a terminal, starts the display.
  LiveStream(iostreams::IOStreams& io, StreamOptions options);
  /// Closes the stream if Finish() or Fail() was not called.
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  /// Renders the lines the chunk completes; a line longer than 65535 bytes is
  /// shown in pieces. False once the stream cannot go on (interrupted, or the
  /// answer is a web page rather than a log): stop reading the body then.
  bool Feed(std::string_view chunk);
  /// The body ended normally: renders an unterminated last line, closes the
  /// progress line, stops the display and returns the outcome, or why the
  /// body was not a log.
  Result<JobResult> Finish();
  /// Reading the body failed (connection dropped): closes the progress line,
  /// stops the display and returns `error`, or the stream's own read error
  /// when Feed() had refused a chunk (the transfer then failed only because
  /// it was stopped).
  Result<JobResult> Fail(std::string error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A body read chunk by chunk: calls `sink` with each chunk until the end, or
/// until `sink` returns false; returns the transport error when the body could
/// not be read to its end.
using ChunkSink = std::function<bool(std::string_view chunk)>;
using ChunkSource = std::function<Result<void>(const ChunkSink& sink)>;

/// Renders a whole stream and returns its outcome, or fails with the read
/// error. Does not close the body; the caller does.
Result<JobResult> StreamRealtime(iostreams::IOStreams& io, const ChunkSource& body, StreamOptions options);

/// The same over a std::istream (a file, a test fixture).
Result<JobResult> StreamRealtime(iostreams::IOStreams& io, std::istream& body, StreamOptions options);

}  // namespace nimbrel::richstreamer
