// `nimbrel store list`: every store of the organisation, in the server's order.

#include <fmt/format.h>

#include "cmd/store/store.h"
#include "pkg/ncp/client.h"

namespace nimbrel::store {

Outcome List(iostreams::IOStreams& io) {
  io.Log().Debug("Running store list command");
  auto stores = ncp::NewClient().ListStores();
  if (!stores) return Fail(fmt::format("failed to get stores: {}", stores.error().Text()));
  io.Out << StoreTable(stores->Stores) << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List all Nimbrel Stores";
  cmd->Args = cli::NoArgs();
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Outcome { return List(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::store
