// `nimbrel store create [name] --url URL [credentials]`: registers a store.

#include <fmt/format.h>

#include "cmd/store/flags.h"
#include "cmd/store/store.h"
#include "pkg/ncp/client.h"

namespace nimbrel::store {

// Sends one CreateStore request built from the flags and prints the returned record as a one-row
// table. The command's Run has to resolve "-" secrets first, because HideGivenSecrets masks the
// values held in the options, and both the error text and the table pass through it.
Outcome Create(iostreams::IOStreams& io, const Options& opts, std::optional<std::string> name) {
  io.Log().Debug("Running store create command");
  auto created = ncp::NewClient().CreateStore(BuildRequest(opts, std::move(name)));
  if (!created)
    return Fail(fmt::format("failed to create store: {}", HideGivenSecrets(created.error().Text(), opts)));
  io.Out << HideGivenSecrets(StoreTable({*created}), opts) << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newCreateCmd() {
  auto opts = std::make_shared<Options>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "create <name>";
  cmd->Short = "Create a new Nimbrel Store with an AWS S3 or Azure Blob Storage URL";
  cmd->Example = "  nimbrel store create my-azure-store --url https://myaccount.blob.core.windows.net/containername";
  cmd->Args = cli::MaximumNArgs(1);
  cmd->Flags().StringVar(&opts->url, "url", "", "AWS S3 or Azure Blob Storage URL");
  cmd->MarkRequired("url");
  bindCredentialFlags(*cmd, *opts);
  cmd->Run = [opts](cli::Command& c, const std::vector<std::string>& args) -> Outcome {
    // Works on a copy, so a secret read from input is not written back into the Options the flags
    // are bound to.
    Options o = *opts;
    if (auto read = ReadSecretsFromInput(c.IO(), o); !read) return Fail(read.error());
    // Without an argument the name is nullopt, and BuildRequest then leaves Name as it was
    // constructed.
    return Create(c.IO(), o, args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
  };
  return cmd;
}

}  // namespace nimbrel::store
