// `nimbrel billing list`: the organisation's payment cards.

#include "cmd/billing/billing.h"

namespace nimbrel::billing {

Outcome List(iostreams::IOStreams& io) {
  auto& log = io.Log();
  log.Debug("Running billing list command");
  auto methods = GetPaymentMethods(ncp::NewClient(), log);
  if (!methods) return LogFailure(methods.error());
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
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Outcome { return List(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::billing
