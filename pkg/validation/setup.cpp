/*
 * Scans a setup command for apt, dnf and apk calls that look likely to stop at a prompt or for
 * lack of rights, and logs a warning for each finding. It is plain substring matching on a
 * lowercased copy, not shell parsing, and it rejects nothing: ValidateSetupCommand only logs the
 * list that SetupCommandWarnings returns.
 */
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/requestid/requestid.h"
#include "pkg/validation/validation.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::validation {
namespace {

bool uses(std::string_view command, std::string_view manager,
          std::initializer_list<std::string_view> subcommands) {
  return std::any_of(subcommands.begin(), subcommands.end(), [&](std::string_view sub) {
    // One space must separate the two words, so "apt install" matches and "apt-get install" does
    // not.
    std::string needle = std::string(manager) + " " + std::string(sub);
    return command.find(needle) != std::string_view::npos;
  });
}

bool has(std::string_view command, std::string_view text) {
  return command.find(text) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> SetupCommandWarnings(std::string_view setup) {
  std::vector<std::string> warnings;
  if (setup.empty()) return warnings;
  std::string cmd = strutil::ToLowerASCII(setup);

  if (uses(cmd, "apt", {"install", "update", "upgrade", "remove", "purge", "autoremove"})) {
    // Flags are sought in the whole command, not per call. "apt install curl" gets both warnings,
    // "sudo apt install -y curl" none.
    if (!has(cmd, "-y") && !has(cmd, "--yes"))
      warnings.emplace_back("You have specified an apt command without -y, the setup will probably fail.");
    if (!has(cmd, "sudo"))
      warnings.emplace_back("You have specified an apt command without sudo, which will probably fail.");
  }
  if (uses(cmd, "dnf", {"install", "update", "upgrade", "remove", "erase", "autoremove"})) {
    if (!has(cmd, "-y"))
      warnings.emplace_back("You have specified a dnf command without -y, the setup will probably fail.");
    if (!has(cmd, "sudo"))
      warnings.emplace_back("You have specified a dnf command without sudo, which will probably fail.");
  }
  if (uses(cmd, "apk", {"add", "del", "update", "upgrade", "search"})) {
    // Unlike the other two, apk is not checked for -y.
    if (!has(cmd, "sudo"))
      warnings.emplace_back("You have specified an apk command without sudo, which will probably fail.");
  }
  return warnings;
}

void ValidateSetupCommand(std::string_view setup, logger::Logger& log) {
  for (const auto& w : SetupCommandWarnings(setup)) log.Warning(requestid::FormatError(w));
}

}  // namespace nimbrel::validation
