/*
 * Carries a working directory from packing through upload to the live log of the answer. Pack
 * fills the temporary archive, then UploadAndStream hands the sender a set of callbacks that draw
 * progress, decide whether the answer is a log and feed it to the renderer. The atomic stage_
 * links the upload to the interrupt watcher, which reads it on another thread to choose its
 * message and exit. Pack must come first, since it creates the archive and starts the watcher.
 */
#include "pkg/launch/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pkg/joblog/joblog.h"
#include "pkg/ziputil/ziputil.h"

namespace nimbrel::launch {

std::string InterruptedLine(LaunchStage stage, std::string_view what) {
  switch (stage) {
    case LaunchStage::Packing:
      return fmt::format("Interrupted while packing the working directory: nothing was uploaded and no {} was created.",
                         what);
    case LaunchStage::Uploading:
      return fmt::format("Interrupted while uploading the working directory: the upload was stopped, so no {} was "
                         "created (`nimbrel {} list` shows your {}s).",
                         what, what, what);
    case LaunchStage::Answering:
      return fmt::format("Interrupted while waiting for the server's answer: the upload was complete, so the {} may "
                         "have been created (`nimbrel {} list` shows it).",
                         what, what);
  }
  return "";
}

Pipeline::Pipeline(iostreams::IOStreams& io, std::string what)
    : io_(io), what_(std::move(what)), progress_(io), archive_(NewArchivePath(), io.Log()) {}

bool Pipeline::onCtrlC() {
  // Read once, so that the printed line and the returned decision agree even if the upload
  // completes in between.
  const LaunchStage stage = stage_.load();
  // On a terminal the counter or bar may be half drawn: the line replaces it.
  io_.ErrOut << (io_.ErrTTY ? "\r\x1b[K" : "") << InterruptedLine(stage, what_) << "\n" << std::flush;
  return stage != LaunchStage::Answering;
}

Result<> Pipeline::Pack(const std::string& workdir, ziputil::ExcludeFn exclude) {
  // Watching starts before the file is created, so an interrupt during packing finds the cleanup
  // already in place.
  archive_.WatchInterrupts([this] { return onCtrlC(); });
  if (observer_.onStage) observer_.onStage("packing");
  ziputil::Options options;
  options.onProgress = [this](const ziputil::Progress& p) { progress_.Packing(p.entries, p.bytesRead); };
  options.exclude = std::move(exclude);
  options.onWarning = [this](std::string_view message) { io_.Log().Warning(message); };
  auto zipped = ziputil::CreateZipFile(archive_.Path(), workdir, options);
  // Runs before the result is checked, so the counter is erased ahead of an error message too.
  progress_.PackingDone();
  if (!zipped) return Fail(zipped.error());
  return {};
}

std::expected<std::int64_t, Pipeline::Unreadable> Pipeline::ArchiveSize() const {
  int fd = ::open(archive_.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Unreadable{false, errno});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Unreadable{true, err});
  }
  ::close(fd);
  return static_cast<std::int64_t>(st.st_size);
}

Streamed Pipeline::UploadAndStream(const Sender& send, StreamPlan plan) {
  // The saved copy of the log outlives the renderer that feeds it.
  std::optional<joblog::Recorder> saved;
  std::optional<richstreamer::LiveStream> live;
  ncp::StreamHandlers handlers;
  handlers.streamIf = [&](const http::Response& head) {
    if (plan.startIf && !plan.startIf(head)) return false;
    progress_.Finish();
    if (plan.onStart) plan.onStart();
    if (observer_.onStage) observer_.onStage("streaming");
    // Interrupt handling passes from the archive's watcher to the renderer;
    // a Ctrl+C meanwhile waits for the new owner.
    interrupt::Hold hold;
    archive_.StopWatching();
    // The hook holds its own copy of the path, so it does not depend on the pipeline object.
    plan.stream.OnInterrupt = [path = archive_.Path()] { ::unlink(path.c_str()); };
    if (joblog::Enabled()) {
      if (auto dir = joblog::Directory()) {
        saved.emplace(*dir, io_.Log());
        plan.stream.CopyText = [&saved](std::string_view text) { saved->Write(text); };
        // The capture moves the caller's hook out before the assignment replaces it, so both run,
        // the recorder first.
        plan.stream.OnJobID = [&saved, also = std::move(plan.stream.OnJobID)](const std::string& id) {
          saved->SetJobID(id);
          if (also) also(id);
        };
      }
    }
    // Moves the options away, so every hook must be set on plan.stream before this point.
    live.emplace(io_, std::move(plan.stream));
    return true;
  };
  // live is filled in by streamIf, so chunks may arrive only after that callback has returned
  // true.
  handlers.onChunk = [&](std::string_view chunk) { return live->Feed(chunk); };
  handlers.onUploadProgress = [this](std::int64_t sent, std::int64_t total) {
    // The exchange lets completion count once: with a total of 1000, 500 sent is false, the first
    // 1000 is true and a repeated 1000 is false. The stage changes before the observer is told, so
    // a Ctrl+C from here on reports a finished upload.
    const bool completed = total > 0 && sent >= total && stage_.exchange(LaunchStage::Answering) != LaunchStage::Answering;
    if (observer_.onUpload) observer_.onUpload(sent, total);
    if (completed && observer_.onStage) observer_.onStage("waiting");
    progress_.Update(sent, total);
    return true;
  };

  stage_ = LaunchStage::Uploading;
  if (observer_.onStage) observer_.onStage("uploading");
  // The callbacks refer to locals of this function, so the sender must not keep them after it
  // returns.
  Streamed out{send(handlers), std::nullopt};
  progress_.Finish();
  // Without a live log job stays empty, and the caller has only sent to go by.
  if (live) out.job = out.sent ? live->Finish() : live->Fail(out.sent.error().message);
  return out;
}

}  // namespace nimbrel::launch
