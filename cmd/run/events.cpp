/*
 * Reports a run as JSON objects, one per line on the output stream. Each public method of Events
 * builds an object tagged with its "event" name, dumps it to a single line and hands it to emit,
 * which writes under a mutex. Upload uses the same mutex for its throttling state.
 * SplitFinalStatus takes the final status text apart, both for the last event and for OutcomeOf.
 */
#include "cmd/run/events.h"

#include <charconv>

#include "lib/strutil/strutil.h"
#include "pkg/jsonout/records.h"

namespace nimbrel::run {
namespace {

using jsonout::Object;

// Indent -1 keeps the object on one line, which the line-based format depends on. The replace
// handler substitutes invalid UTF-8 instead of throwing, so odd bytes in a job's log cannot end
// the run.
std::string dump(const Object& event) { return event.dump(-1, ' ', false, Object::error_handler_t::replace); }

Object event(std::string_view name) {
  Object e = Object::object();
  e["event"] = name;
  return e;
}

}  // namespace

std::pair<std::string, std::optional<long long>> SplitFinalStatus(std::string_view finalStatus) {
  std::string_view word = finalStatus.substr(0, finalStatus.find(','));
  std::optional<long long> code;
  constexpr std::string_view kCode = "exit code ";
  // For "FAILED, exit code 3" the match is at 8 and the prefix is 10 long, so parsing starts at 18
  // and gives 3. Text after the number is ignored; a missing or overflowing number leaves the code
  // empty.
  if (std::size_t at = finalStatus.find(kCode); at != std::string_view::npos) {
    std::string_view digits = finalStatus.substr(at + kCode.size());
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end != digits.data()) code = value;
  }
  return {std::string(word), code};
}

std::string OutcomeOf(const richstreamer::JobResult& result) {
  if (result.FinalStatus.empty()) return "unknown";
  // Success decides before the word is read; the word only tells a cancelled job from a failed
  // one.
  if (result.Success) return "succeeded";
  std::string word = strutil::ToUpperASCII(SplitFinalStatus(result.FinalStatus).first);
  if (word == "CANCELLED" || word == "CANCELED") return "cancelled";
  return "failed";
}

void Events::emit(const std::string& line) {
  std::lock_guard lock(mu_);
  io_.Out << line << '\n' << std::flush;
}

void Events::Stage(std::string_view stage) {
  Object e = event("stage");
  e["stage"] = stage;
  emit(dump(e));
}

void Events::Upload(std::int64_t sent, std::int64_t total) {
  {
    // This scope must close before emit is called: emit locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(mu_);
    const bool complete = total > 0 && sent >= total;
    if (uploadDone_) return;
    const auto now = Clock::now();
    // With calls at 0, 100 and 260 ms, the first and third are written. The completing call skips
    // the wait, and uploadDone_ then silences later ones.
    if (!complete && lastUpload_ && now - *lastUpload_ < kUploadEvery) return;
    lastUpload_ = now;
    uploadDone_ = complete;
  }
  Object e = event("upload");
  e["sent_bytes"] = sent;
  e["total_bytes"] = total > 0 ? Object(total) : Object(nullptr);
  emit(dump(e));
}

void Events::Cluster(const std::string& id) {
  Object e = event("cluster");
  e["id"] = jsonout::ID(id);
  emit(dump(e));
}

void Events::Job(const std::string& id) {
  Object e = event("job");
  e["id"] = jsonout::ID(id);
  emit(dump(e));
}

void Events::Line(std::string_view text) {
  Object e = event("log");
  e["text"] = text;
  emit(dump(e));
}

void Events::Download(const joboutputs::Summary& summary, bool succeeded) {
  Object e = event("download");
  e["succeeded"] = succeeded;
  e["directory"] = jsonout::TextOrNull(summary.where);
  e["files"] = summary.saved;
  e["bytes"] = summary.bytes;
  emit(dump(e));
}

void Events::End(const Ending& ending) {
  Object e = event("end");
  e["outcome"] = ending.outcome;
  e["exit_status"] = ending.exitStatus;
  // Both start as null so that the keys are written even when there is no status or code.
  Object status = nullptr, code = nullptr;
  if (ending.job && !ending.job->FinalStatus.empty()) {
    auto [word, exitCode] = SplitFinalStatus(ending.job->FinalStatus);
    status = word;
    if (exitCode) code = *exitCode;
  }
  e["status"] = status;
  e["job_exit_code"] = code;
  e["job_id"] = ending.job ? jsonout::ID(ending.job->JobID) : Object(nullptr);
  e["cluster_id"] = ending.job ? jsonout::ID(ending.job->ClusterID) : Object(nullptr);
  e["error"] = ending.error.empty() ? Object(nullptr) : Object(ending.error);
  emit(dump(e));
}

}  // namespace nimbrel::run
