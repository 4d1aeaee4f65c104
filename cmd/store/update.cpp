// `nimbrel store update <name> [--url URL] [credentials]`: changes only what
// the flags give. Without --global no mark is sent, so the global mark stays.

#include <fmt/format.h>

#include "cmd/store/flags.h"
#include "cmd/store/store.h"
#include "pkg/ncp/client.h"

namespace nimbrel::store {

// Sends the given flags as changes to the named store and prints the record that comes back. As in
// create, Run resolves "-" secrets before this call, so that the real values are both sent and
// masked in the error text or table.
Outcome Update(iostreams::IOStreams& io, const Options& opts, const std::string& name) {
  io.Log().Debug("Running store update command");
  // The name selects the store as its own argument; the request gets nullopt, so this command does
  // not rename.
  auto updated = ncp::NewClient().UpdateStore(name, BuildRequest(opts, std::nullopt));
  if (!updated)
    return Fail(fmt::format("failed to update store: {}", HideGivenSecrets(updated.error().Text(), opts)));
  io.Out << HideGivenSecrets(StoreTable({*updated}), opts) << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newUpdateCmd() {
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "update <name>";
  cmd->Short = "Update an Nimbrel Store with a new Azure Blob Storage URL";
  cmd->Example = "  nimbrel store update my-azure-store --url https://myaccount.blob.core.windows.net/containername";
  cmd->Args = cli::ExactArgs(1);
  // Not marked required, unlike in create, so credentials can be changed without repeating the
  // URL.
  cmd->Flags().StringVar(&opts->url, "url", "", "Azure Blob Storage URL");
  bindCredentialFlags(*cmd, *opts);
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    Options o = *opts;
    // A failed or empty read ends the command here, before any request is made.
    if (auto read = ReadSecretsFromInput(c.IO(), o); !read) return Fail(read.error());
    return Update(c.IO(), o, args[0]);
  };
  return cmd;
}

}  // namespace nimbrel::store
