#pragma once
// Manual pages (roff, section 1) for the commands of a tree: one page per
// command, named after its path with dashes ("nimbrel-job-download.1").

#include <filesystem>
#include <ostream>
#include <string>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {

/// The header line's fields shared by every page.
struct ManHeader {
  std::string date;    ///< "2025-12-19"; SOURCE_DATE_EPOCH or today when empty
  std::string source;  ///< "nimbrel 0.9.0"
  std::string manual;  ///< "Nimbrel Manual"
};

/// The name of a command's page without the section: its path with dashes.
std::string ManPageName(const Command& cmd);

/// Writes one command's page: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OPTIONS
/// INHERITED FROM PARENT COMMANDS, EXAMPLES, SEE ALSO (the parent and the
/// listed subcommands). Text from the tree is escaped for roff. Fails when
/// the stream fails.
Result<> GenManPage(Command& cmd, std::ostream& out, const ManHeader& header);

/// Writes "<name>.1" into `dir` for the command and every command below it
/// that help lists (hidden ones and "help" left out).
Result<> GenManTree(Command& cmd, const std::filesystem::path& dir, const ManHeader& header);

}  // namespace nimbrel::cli
