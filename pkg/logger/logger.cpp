#include "pkg/logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/strutil/strutil.h"

namespace nimbrel::logger {
namespace {

// Writes whole lines through stdio so they stay ordered with everything else the
// program prints on the same stream; each line is flushed, so it reaches the
// file descriptor in one write.
class ProcessLogger final : public Logger {
 public:
  ProcessLogger() : isDebug_(DebugFromEnv()) {}

  void Debug(std::string_view msg) override {
    if (isDebug_) write(stdout, "DEBUG: ", msg);
  }
  void Info(std::string_view msg) override { write(stdout, "INFO: ", msg); }
  void Warning(std::string_view msg) override { write(stderr, "WARNING: ", msg); }
  void Error(std::string_view msg) override { write(stderr, "ERROR: ", msg); }
  bool IsDebug() const override { return isDebug_; }

 private:
  void write(std::FILE* stream, std::string_view prefix, std::string_view msg) {
    std::string line = FormatLine(prefix, msg);
    std::lock_guard lock(mu_);
    std::fflush(stream);  // anything printed before this line goes out first
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }

  bool isDebug_ = false;
  std::mutex mu_;
};

class DiscardLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
  bool IsDebug() const override { return false; }
};

}  // namespace

Logger& Discard() {
  static DiscardLogger instance;
  return instance;
}

bool DebugFromEnv() {
  const char* level = std::getenv("LOG_LEVEL");
  return level != nullptr && strutil::ToLowerASCII(level) == "debug";
}

std::string FormatLine(std::string_view prefix, std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(prefix.size() + msg.size() + 24);
  // Messages carry server and file text: controls other than the message's
  // own line breaks and tabs are shown escaped, never sent to the terminal.
  line.append(prefix).append(stamp).append(strutil::EscapeControls(msg, "\n\t")).push_back('\n');
  return line;
}

void StreamLogger::Debug(std::string_view msg) {
  if (debug_) write(out_, "DEBUG: ", msg);
}
void StreamLogger::Info(std::string_view msg) { write(out_, "INFO: ", msg); }
void StreamLogger::Warning(std::string_view msg) { write(err_, "WARNING: ", msg); }
void StreamLogger::Error(std::string_view msg) { write(err_, "ERROR: ", msg); }

void StreamLogger::write(std::ostream& stream, std::string_view prefix, std::string_view msg) {
  std::string line = FormatLine(prefix, msg);
  std::lock_guard lock(mu_);
  stream << line << std::flush;
}

Logger& GetLogger() {
  static ProcessLogger instance;  // initialised once, thread-safe
  return instance;
}

}  // namespace nimbrel::logger
