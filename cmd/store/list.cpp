// `nimbrel store list`: every store of the organisation, in the server's order.

#include <fmt/format.h>

#include "cmd/store/store.h"
#include "pkg/jsonout/records.h"
#include "pkg/ncp/client.h"

namespace nimbrel::store {

// Fetches the stores and writes them either as a JSON array or as the plain table. The choice of
// streams comes before the first log line, so logging and printing share the same io in both
// modes.
Outcome List(iostreams::IOStreams& terminal, const jsonout::Options& output) {
  jsonout::DocumentStreams document(terminal);
  iostreams::IOStreams& io = output.json ? document.IO() : terminal;
  io.Log().Debug("Running store list command");
  auto stores = ncp::NewClient().ListStores();
  if (!stores) return Fail(fmt::format("failed to get stores: {}", stores.error().Text()));
  if (output.json) {
    // Made an array up front, so an empty store list still prints as an array.
    jsonout::Object array = jsonout::Object::array();
    for (const auto& s : stores->Stores) array.push_back(jsonout::ToJson(s));
    return jsonout::Print(io, output, array);
  }
  io.Out << StoreTable(stores->Stores) << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List all Nimbrel Stores";
  // Shared with the Run lambda, which reads the parsed values after this function has returned.
  auto output = std::make_shared<jsonout::Options>();
  jsonout::AddFlags(*cmd, output, cli::NoArgs());
  cmd->Run = [output](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    return List(c.IO(), *output);
  };
  return cmd;
}

}  // namespace nimbrel::store
