#pragma once
// The process-wide logger: one line per message, "LEVEL: YYYY/MM/DD HH:MM:SS msg".
// Debug and info go to standard output, warning and error to standard error.

#include <string_view>

namespace nimbrel::logger {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  /// True when LOG_LEVEL (upper-cased, untrimmed) is "DEBUG".
  virtual bool IsDebug() const = 0;
};

/// Returns the process-wide logger, creating it on first use (thread-safe).
Logger& GetLogger();

}  // namespace nimbrel::logger
