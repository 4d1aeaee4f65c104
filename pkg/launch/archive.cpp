/*
 * Names a temporary zip file and ties its removal to the lifetime of an object and to the signals
 * that could end the process first.
 */
#include "pkg/launch/archive.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "pkg/uniqueid/uniqueid.h"

namespace nimbrel::launch {

std::string NewArchivePath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // "/var/tmp/" becomes "/var/tmp", so the joined path has no double slash; a lone "/" is kept.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/Nimbrel-Hubrelay-User-Workdir-" + uniqueid::Generate() + ".zip";
}

TempArchive::TempArchive(std::string path, logger::Logger& log) : path_(std::move(path)), log_(log) {}

TempArchive::~TempArchive() {
  // The signal handler captures this, so watching ends before the object goes away.
  StopWatching();
  RemoveNow();
}

std::string TempArchive::FileName() const {
  std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void TempArchive::RemoveNow() const { ::unlink(path_.c_str()); }

void TempArchive::WatchInterrupts(std::function<bool()> onCtrlC) {
  if (scope_) return;
  interrupt::ScopeOptions options;
  options.quit = true;
  options.onInterrupt = [this, onCtrlC = std::move(onCtrlC)](int sig) {
    // The file goes first because both exits below end the process without running the destructor.
    RemoveNow();
    if (sig == SIGINT && onCtrlC && onCtrlC()) interrupt::Exit(1);
    interrupt::Die(sig);
  };
  scope_ = std::make_unique<interrupt::Scope>(std::move(options));
}

void TempArchive::StopWatching() { scope_.reset(); }

}  // namespace nimbrel::launch
