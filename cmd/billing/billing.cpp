// The billing group and what its two commands share: the authorised request,
// reading the payment methods and their table.

#include "cmd/billing/billing.h"

#include <fmt/format.h>

#include <sstream>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/credentials/credentials.h"
#include "pkg/table/table.h"

namespace nimbrel::billing {
// Builds the billing command group and holds the server access that its create and list commands
// share. Both read the cards through GetPaymentMethods, which runs CheckSession first and turns
// each failure into a message for the user; create calls CheckSession again before it sends a new
// card. Failures are returned rather than shown here, so the calling command decides how to report
// them.
std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "billing";
  cmd->Short = "Commands related to billing";
  cmd->Long = "Commands for managing payment methods and billing information";
  cmd->AddCommand(newCreateCmd());
  cmd->AddCommand(newListCmd());
  return cmd;
}

std::string Describe(const PaymentMethod& m) {
  // Doubled braces are fmt's escape for literal ones, so the text reads {ID:... Email:...}.
  return fmt::format("{{ID:{} Last4:{} Brand:{} ExpMonth:{} ExpYear:{} Name:{} Email:{}}}", m.ID, m.Last4, m.Brand,
                     m.ExpMonth, m.ExpYear, m.Name, m.Email);
}

std::string PaymentMethodsTable(const std::vector<PaymentMethod>& methods) {
  std::ostringstream unused;
  // The writer is constructed on a stream, but the text is taken from String(), so the caller
  // picks where the table goes.
  table::Writer t = table::NewBordered(unused);
  t.SetHeader({"NAME", "EMAIL", "CARD SUFFIX", "EXP MONTH", "EXP YEAR"});
  for (const auto& m : methods) t.Append({m.Name, m.Email, m.Last4, m.ExpMonth, m.ExpYear});
  return t.String();
}

Result<> CheckSession(const ncp::Client& client, logger::Logger& log) {
  if (auto session = credentials::ValidateCredentials(client, log); !session)
    return Fail("please log in to run this command: " + session.error());
  return {};
}

Result<std::vector<PaymentMethod>> GetPaymentMethods(const ncp::Client& client, logger::Logger& log) {
  if (auto session = CheckSession(client, log); !session) return Fail(session.error());
  auto methods = client.ListPaymentMethods();
  if (methods) return std::move(*methods);
  const ncp::PaymentError& e = methods.error();
  // Transport and decoding failures are ruled out before the switch, because only a refusal is
  // judged by its status.
  if (e.Is(ncp::Error::Kind::Transport)) return Fail("Error making request: " + e.message);
  if (e.Is(ncp::Error::Kind::Undecodable)) return Fail("Error decoding payment methods: " + e.message);
  switch (e.status) {
    case 403:
      return Fail("You are not logged in as an organization admin");
    case 404:
      return Fail("You appear to have no organization with billing methods");
    case 500:
      return Fail(fmt::format("Unknown error occurred. Please contact {}", buildinfo::SupportEmail));
    default:
      // The raw body goes to the debug log only; the user gets the translated text.
      log.Debug(fmt::format("Get payment methods failed - Status: {}, Response: {}", e.status, e.body));
      return Fail(TranslatePaymentError(e.status, e.refusal));
  }
}

}  // namespace nimbrel::billing
