// `nimbrel billing list`: the organisation's payment cards.

#include "cmd/billing/billing.h"
#include "pkg/jsonout/records.h"

namespace nimbrel::billing {

// Fetches the organisation's cards and prints them as a table, or as one JSON array when
// output.json is set. That choice comes first, because the log and the output both go through the
// streams it selects. With no cards, the table form prints a hint while the JSON form still prints
// an array, an empty one.
Outcome List(iostreams::IOStreams& terminal, const jsonout::Options& output) {
  jsonout::DocumentStreams document(terminal);
  iostreams::IOStreams& io = output.json ? document.IO() : terminal;
  auto& log = io.Log();
  log.Debug("Running billing list command");
  auto methods = GetPaymentMethods(ncp::NewClient(), log);
  if (!methods) return LogFailure(methods.error());
  if (output.json) {
    jsonout::Object array = jsonout::Object::array();
    for (const auto& m : *methods) array.push_back(jsonout::ToJson(m));
    return jsonout::Print(io, output, array);
  }
  if (methods->empty()) {
    io.Out << "You don't have any payment methods set up.\n"
              "Use 'billing create' to add a payment method.\n";
  } else {
    io.Out << PaymentMethodsTable(*methods);
  }
  io.Out << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newListCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "list";
  cmd->Short = "List payment methods";
  cmd->Long = "Display all payment methods associated with your account";
  // Shared between the flags and the Run callback, whose copy keeps the options alive after this
  // function returns.
  auto output = std::make_shared<jsonout::Options>();
  jsonout::AddFlags(*cmd, output);
  cmd->Run = [output](cli::Command& c, const std::vector<std::string>&) -> Outcome {
    return List(c.IO(), *output);
  };
  return cmd;
}

}  // namespace nimbrel::billing
