// Writes the files a package installs beside the program, from the program's
// own command tree: a manual page per command and the completion scripts.
//
//   nimbrel-gendocs --man DIR --completions DIR
//
// It builds the tree without starting the program (no .env, no configuration
// file, no request id), so it runs at build time on a machine with no HOME.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/cli/manpage.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

int usage() {
  std::cerr << "usage: nimbrel-gendocs [--man DIR] [--completions DIR]\n";
  return 2;
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "nimbrel-gendocs: cannot write " << path.string() << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string manDir, completionDir;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 < args.size() && args[i] == "--man") {
      manDir = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--completions") {
      completionDir = args[++i];
    } else {
      return usage();
    }
  }
  if (manDir.empty() && completionDir.empty()) return usage();

  auto root = cmd::NewRootCmd();
  cmd::AddCommands(*root);

  if (!manDir.empty()) {
    std::error_code ec;
    fs::create_directories(manDir, ec);
    cli::ManHeader header{"", fmt::format("nimbrel {}", buildinfo::Version), "Nimbrel Manual"};
    if (auto r = cli::GenManTree(*root, manDir, header); !r) {
      std::cerr << "nimbrel-gendocs: " << r.error() << "\n";
      return 1;
    }
  }
  if (!completionDir.empty()) {
    std::error_code ec;
    fs::create_directories(completionDir, ec);
    // Named as each shell's system directory expects them.
    const std::pair<const char*, const char*> shells[] = {
        {"bash", "nimbrel"}, {"zsh", "_nimbrel"}, {"fish", "nimbrel.fish"}};
    for (const auto& [shell, file] : shells) {
      auto script = root->CompletionScript(shell);
      if (!script) {
        std::cerr << "nimbrel-gendocs: " << shell << ": " << script.error() << "\n";
        return 1;
      }
      if (!writeFile(fs::path(completionDir) / file, *script)) return 1;
    }
  }
  return 0;
}
