#pragma once
// A small reader for .env files: KEY=VALUE lines put into the process
// environment without overriding variables that are already set.
//
// Accepted syntax, one assignment per line:
//   KEY=value             surrounding whitespace trimmed
//   export KEY=value      the shell's prefix is allowed
//   KEY='literal'         nothing inside single quotes is special
//   KEY="a\nb \"q\" \\"   double quotes know \n \t \r \" \\ (others are kept as written)
//   KEY=value # note      "#" after whitespace starts a comment in an unquoted value
//   # comment, blank lines
// Quoted values may span lines. A later assignment of a key wins over an earlier one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::dotenv {

struct Entry {
  std::string Key;
  std::string Value;
};

struct Parsed {
  std::vector<Entry> Entries;         ///< in file order, duplicates included
  std::vector<std::string> Problems;  ///< "line 3: expected KEY=VALUE", lines skipped
};

/// Parses the content of a .env file.
Parsed Parse(std::string_view content);

/// Loads the file into the environment; a variable already set (even to an empty
/// value) keeps its value. A missing or unreadable file, or one that is not a
/// regular file, is ignored; one larger than 4 MiB is not read (at most that
/// much is read to find out) and reported. Returns the problems found (naming
/// the file), for the caller to report once it can log.
std::vector<std::string> Load(const std::filesystem::path& path = ".env");

}  // namespace nimbrel::dotenv
