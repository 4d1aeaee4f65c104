// `nimbrel store delete <name>`: removes a store; the confirmation goes to
// standard error so that standard output stays empty for scripts.

#include <fmt/format.h>

#include "cmd/store/store.h"
#include "pkg/ncp/client.h"

namespace nimbrel::store {

Outcome Delete(iostreams::IOStreams& io, const std::string& name) {
  io.Log().Debug("Running store delete command");
  if (auto deleted = ncp::NewClient().DeleteStore(name); !deleted)
    return Fail(fmt::format("failed to delete store: {}", deleted.error().Text()));
  io.ErrOut << fmt::format("Deleted store \"{}\".\n", name) << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newDeleteCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "delete <name>";
  cmd->Short = "Delete an Nimbrel Store";
  cmd->Example = "  nimbrel store delete my-azure-store";
  cmd->Args = cli::ExactArgs(1);
  cmd->Run = [](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    return Delete(c.IO(), args[0]);
  };
  return cmd;
}

}  // namespace nimbrel::store
