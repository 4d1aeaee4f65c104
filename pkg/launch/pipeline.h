#pragma once
// The road of a workdir to the platform, shared by `run` and `cluster create`:
// pack the workdir into a temporary archive (with a packing counter), upload it
// with a form through one of the platform client's streamed operations (with
// an upload bar), and render the answer's body as a live log.
//
//   launch::Pipeline pipeline(io);
//   if (auto packed = pipeline.Pack(workdir); !packed) return ...;
//   auto streamed = pipeline.UploadAndStream(
//       [&](const ncp::StreamHandlers& h) { return client.SubmitJob(form, pipeline.ArchivePath(), name, h);
//       },
//       {.startIf = ..., .onStart = ..., .stream = {...}});
//
// The archive is removed on every way out: by the destructor, by a signal
// watcher while packing, uploading and waiting for the answer, and by the
// live stream's interrupt hook once the log streams.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/launch/archive.h"
#include "pkg/launch/progress.h"
#include "pkg/ncp/client.h"
#include "pkg/richstreamer/richstreamer.h"
#include "pkg/ziputil/walk.h"

namespace nimbrel::launch {

/// Sends the archive through a client operation, handing it the handlers.
using Sender = std::function<ncp::Answer<http::Response>(const ncp::StreamHandlers& handlers)>;

struct StreamPlan {
  /// Decides at the answer's headers whether its body is the live log; unset:
  /// every answer the operation streams is.
  std::function<bool(const http::Response& head)> startIf;
  /// Runs once when the live log starts, before its first line.
  std::function<void()> onStart;
  /// The renderer's options; OnInterrupt is set by the pipeline (it removes
  /// the archive).
  richstreamer::StreamOptions stream;
};

/// What came of the upload.
struct Streamed {
  /// The operation's result: the streamed answer, or why there is none (no
  /// answer, or one the operation refused).
  ncp::Answer<http::Response> sent;
  /// Set when the answer's body was rendered as a live log: what the log
  /// said, or why it could not be read to its end.
  std::optional<Result<richstreamer::JobResult>> job;
};

/// Where a launch is when Ctrl+C (SIGINT) stops it before its log streams.
enum class LaunchStage { Packing, Uploading, Answering };

/// The line printed when Ctrl+C stops a launch at `stage`; `what` names what
/// the launch creates ("job", "cluster"). Before the upload completed the
/// process then ends with status 1; once it completed (Answering) the server
/// may have created it, and the process ends by the signal.
std::string InterruptedLine(LaunchStage stage, std::string_view what);

/// Hooks for a machine-readable account of a launch: the stage it enters
/// ("packing", "uploading", "waiting" once the upload is complete,
/// "streaming" when the log starts) and the upload's progress, reported as
/// often as the HTTP layer does (the observer thins it out).
struct Observer {
  std::function<void(std::string_view stage)> onStage;
  std::function<void(std::int64_t sent, std::int64_t total)> onUpload;
};

class Pipeline {
 public:
  /// `what` names what the launch creates, for the interrupt lines.
  explicit Pipeline(iostreams::IOStreams& io, std::string what = "job");
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Packs `workdir` into a new archive in the temporary directory, showing a
  /// counter on a terminal, leaving out what `exclude` names (see
  /// ziputil::ExcludeFn); warnings go to the log. Fails with the archiver's
  /// message.
  Result<> Pack(const std::string& workdir, ziputil::ExcludeFn exclude = {});

  /// Packs `workdir` as the commands upload it: what its .nimbrelignore names
  /// is left out (the file itself is kept), and an upload of more than 1 GiB
  /// gets a warning naming its largest directories first. Fails when the
  /// ignore file cannot be read, or with the archiver's message.
  Result<> PackWorkdir(const std::string& workdir);

  /// $TMPDIR (or /tmp) / Nimbrel-Hubrelay-User-Workdir-<unique id>.zip
  const std::string& ArchivePath() const { return archive_.Path(); }
  /// The archive's file name without its directory.
  std::string ArchiveFileName() const { return archive_.FileName(); }

  /// Why the packed archive cannot be read: the errno of the open, or of the
  /// status call after it (`opened`).
  struct Unreadable {
    bool opened = false;
    int err = 0;
  };
  /// Opens the packed archive once, as the upload will (it streams the file
  /// from its path), and returns its size.
  std::expected<std::int64_t, Unreadable> ArchiveSize() const;

  /// Sends the archive through `send` with an upload bar, and renders the
  /// answer as the plan says.
  Streamed UploadAndStream(const Sender& send, StreamPlan plan);

  /// Reports the launch's stages and progress to `observer` from now on.
  void Observe(Observer observer) { observer_ = std::move(observer); }

 private:
  // Prints the line for the current stage; true when the process is to end
  // with status 1 (before the upload completed).
  bool onCtrlC();

  iostreams::IOStreams& io_;
  std::string what_;
  std::atomic<LaunchStage> stage_{LaunchStage::Packing};
  UploadProgress progress_;
  TempArchive archive_;
  Observer observer_;
};

}  // namespace nimbrel::launch
