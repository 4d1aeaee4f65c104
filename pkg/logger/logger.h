#pragma once
// Log lines: one line per message, "LEVEL: YYYY/MM/DD HH:MM:SS msg". Debug and
// info go to standard output, warning and error to standard error.
//
// Code below the commands never picks a logger itself: it logs through the sink
// it is given (iostreams::IOStreams::Log() for commands, a parameter or a
// callback for packages), so tests read log lines from buffers.

#include <mutex>
#include <ostream>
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

/// True when LOG_LEVEL, upper-cased, is "DEBUG".
bool DebugFromEnv();

/// "LEVEL: YYYY/MM/DD HH:MM:SS msg\n" with the local time now.
std::string FormatLine(std::string_view prefix, std::string_view msg);

/// A logger writing whole lines to two streams (tests, buffers).
class StreamLogger final : public Logger {
 public:
  StreamLogger(std::ostream& out, std::ostream& err, bool debug) : out_(out), err_(err), debug_(debug) {}
  void Debug(std::string_view msg) override;
  void Info(std::string_view msg) override;
  void Warning(std::string_view msg) override;
  void Error(std::string_view msg) override;
  bool IsDebug() const override { return debug_; }

 private:
  void write(std::ostream& stream, std::string_view prefix, std::string_view msg);
  std::ostream& out_;
  std::ostream& err_;
  bool debug_;
  std::mutex mu_;
};

/// A logger that drops every line (for callers that want no diagnostics).
Logger& Discard();

/// The process's logger on file descriptors 1 and 2 (through stdio, so its lines
/// keep their order with everything else printed there); made on first use.
/// Only main and iostreams::System() ask for it.
Logger& GetLogger();

}  // namespace nimbrel::logger
