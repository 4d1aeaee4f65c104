#pragma once
// `nimbrel aisuggest`: profiles a working directory (sizes, and the libraries
// its sources import), asks the recommendation server (AIML) for a cloud,
// region and instance type, and prints a `nimbrel run` line built from the
// answer. Hidden from help; no session guard (the token is sent when there is one).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/ncp/records.h"

namespace nimbrel::aisuggest {

std::unique_ptr<cli::Command> NewCmd();

/// Files above this many bytes count as data: their size is added up, they are never opened.
inline constexpr std::int64_t kDataFileBytes = 102400;

/// What the analysis of a working directory found.
struct Analysis {
  std::int64_t workdirSize = 0;  ///< bytes of every file counted
  std::int64_t datasetSize = 0;  ///< bytes of files over kDataFileBytes
  std::int64_t codeSize = 0;     ///< bytes of recognised source files up to kDataFileBytes
  std::string libraries;         ///< at most 20 imported names, joined with ","
  std::int64_t filesRead = 0;    ///< source files opened for their imports
};

/// Walks `workDir` ("~" at the front is the home directory) without following
/// links, skipping directories whose names begin with "." (the root too).
/// Only regular files of at most kDataFileBytes with a known source extension
/// are opened. A subdirectory that cannot be listed is skipped, and
/// `onWarning` told; any other error stops the walk, and `partial` then holds
/// what was gathered so far.
Result<Analysis> AnalyzeWorkdir(const std::string& workDir, Analysis* partial = nullptr,
                                const std::function<void(std::string_view)>& onWarning = {});

/// The libraries a source text imports, by file extension (lower-cased,
/// without the dot); standard names and empty names are left out.
std::vector<std::string> ImportedLibraries(std::string_view extension, std::string_view text);

/// A cost hint is empty or holds at least one digit.
Result<std::string> ParseCostValue(const std::string& input);

/// The answer of AIML (decoded by the client).
using Recommendation = ncp::Recommendation;

/// A word as bash reads it back: as it is when it holds only letters, digits
/// and -._/: (and is not empty), else in single quotes; a word holding a
/// control character, a bidirectional formatting character or bytes that are
/// not UTF-8 is written in the $'...' form with those as escapes (\x1b,
/// \u202e), so the line on screen shows every byte that would run.
std::string ShellQuote(std::string_view word);

/// The suggested `nimbrel run` line (without the user's command). Values from
/// the server are shell-quoted, so a pasted line runs nothing they contain,
/// and nothing in them can change how the line looks on a terminal.
/// The storage type is left out: `run` has no such option.
std::string GenerateRunCommand(const Recommendation& r);

/// Flag values.
struct Options {
  std::string workdir;
  int cpuEst = 5, gpuEst = 5, ramEst = 5, netEst = 5, storageEst = 5;
  std::string location = "Austin";
  std::string cloud = "aws";
  std::string libraries;
  std::string minTime, maxTime, minCost, maxCost;
  /// Set only when given on the command line (0 included).
  std::optional<int> gpu, cpu, ram;
};

/// The request body for AIML.
nlohmann::ordered_json BuildRequest(const Options& opts, const Analysis& analysis);

/// The action.
Outcome Suggest(iostreams::IOStreams& io, Options opts);

}  // namespace nimbrel::aisuggest
