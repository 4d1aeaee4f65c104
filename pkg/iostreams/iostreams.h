#pragma once
// The program's streams and the terminal facts about them, in one place, so
// renderers and prompts can be tested with buffers instead of a terminal.

#include <iostream>
#include <sstream>

#include "pkg/logger/logger.h"

namespace nimbrel::iostreams {

struct IOStreams {
  std::istream& In;
  std::ostream& Out;
  std::ostream& ErrOut;
  int InFd = -1;   ///< file descriptor behind In, -1 for a buffer
  int OutFd = -1;  ///< file descriptor behind Out, -1 for a buffer
  int ErrFd = -1;  ///< file descriptor behind ErrOut, -1 for a buffer
  bool InTTY = false;
  bool OutTTY = false;
  bool ErrTTY = false;
  /// Colour on standard output: a terminal, NO_COLOR unset and TERM not "dumb".
  bool Color = false;
  /// Colour on standard error, by the same rule.
  bool ErrColor = false;
  /// Where log lines go; null means the process's logger.
  logger::Logger* Logger = nullptr;

  /// The log sink of these streams: every command logs through it, and passes
  /// it (or a callback) to the packages it calls.
  logger::Logger& Log() const { return Logger != nullptr ? *Logger : logger::GetLogger(); }

  /// Columns of the terminal behind Out (or ErrOut), COLUMNS, else 80.
  int TerminalWidth() const;
  /// Rows of the terminal behind Out, LINES, else 24.
  int TerminalHeight() const;
};

/// The process's real standard streams (std::cin/cout/cerr, synced with stdio).
IOStreams& System();

/// Buffers for tests; set the TTY and colour facts by hand. Log lines go to
/// the same buffers (debug lines when `debug` is true).
struct TestStreams {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  logger::StreamLogger log;
  IOStreams io{in, out, err};
  explicit TestStreams(std::string input = "", bool debug = false)
      : in(std::move(input)), log(out, err, debug) {
    io.Logger = &log;
  }
};

/// True when colour is allowed at all: NO_COLOR unset and TERM not "dumb".
bool ColorAllowedByEnv();

/// True when TERM is "dumb": a terminal that cannot move the cursor or erase,
/// so no in-place rewrites, progress bars or line editors.
bool DumbTerminal();

}  // namespace nimbrel::iostreams
