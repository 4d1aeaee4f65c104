#pragma once
// Machine-readable output of the commands that show records or a report:
// `--json` prints one JSON document on standard output (an array of records
// for a listing, an object for a report) and `--jq EXPRESSION` filters it with
// jq's language. With --json standard output holds the document alone: log
// lines, warnings and progress go to standard error, and tables and colours
// never appear. The fields of each command's document are in docs/json.md.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "pkg/cli/cli.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"

namespace nimbrel::jsonout {

/// The flags as parsed.
struct Options {
  bool json = false;
  std::string jq;
  bool filter = false;  ///< --jq was given (an empty expression included)
};

/// Declares --json and --jq on the command, bound to `opts`, and wraps its
/// argument rule (`inner`, or any arguments when unset) so that --jq without
/// --json is refused before any hook or request runs.
void AddFlags(cli::Command& cmd, const std::shared_ptr<Options>& opts, cli::ArgsFunc inner = {});

/// Prints the document (compact, one line) or, with --jq, the filter's
/// results. A document that cannot be filtered prints nothing and fails:
/// "--jq \"<expression>\": <libjq's message>".
Outcome Print(iostreams::IOStreams& io, const Options& opts, const nlohmann::ordered_json& document);

/// The streams of an action that prints a document: the same streams, with
/// every log line (info and debug included, which otherwise go to standard
/// output) sent to standard error.
class DocumentStreams {
 public:
  explicit DocumentStreams(iostreams::IOStreams& io);
  DocumentStreams(const DocumentStreams&) = delete;
  DocumentStreams& operator=(const DocumentStreams&) = delete;
  iostreams::IOStreams& IO() { return io_; }

 private:
  logger::StreamLogger log_;
  iostreams::IOStreams io_;
};

/// True when the command line asks for --json (before any "--"): start-up
/// then writes its own log lines to standard error too.
bool Requested(const std::vector<std::string>& args);

}  // namespace nimbrel::jsonout
