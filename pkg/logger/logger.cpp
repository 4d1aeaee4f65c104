#include "pkg/logger/logger.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace nimbrel::logger {
namespace {

// Writes whole lines through stdio so they stay ordered with everything else the
// program prints on the same stream; each line is flushed, so it reaches the
// file descriptor in one write.
class SimpleLogger final : public Logger {
 public:
  SimpleLogger() {
    const char* level = std::getenv("LOG_LEVEL");
    if (level != nullptr) {
      std::string upper(level);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      isDebug_ = upper == "DEBUG";
    }
  }

  void Debug(std::string_view msg) override {
    if (isDebug_) write(stdout, "DEBUG: ", msg);
  }
  void Info(std::string_view msg) override { write(stdout, "INFO: ", msg); }
  void Warning(std::string_view msg) override { write(stderr, "WARNING: ", msg); }
  void Error(std::string_view msg) override { write(stderr, "ERROR: ", msg); }
  bool IsDebug() const override { return isDebug_; }

 private:
  void write(std::FILE* stream, std::string_view prefix, std::string_view msg) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(prefix.size() + msg.size() + 24);
    line.append(prefix).append(stamp).append(msg).push_back('\n');
    std::lock_guard lock(mu_);
    std::fflush(stream);  // anything printed before this line goes out first
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }

  bool isDebug_ = false;
  std::mutex mu_;
};

}  // namespace

Logger& GetLogger() {
  static SimpleLogger instance;  // initialised once, thread-safe
  return instance;
}

}  // namespace nimbrel::logger
