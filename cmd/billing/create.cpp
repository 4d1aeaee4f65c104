// `nimbrel billing create`: shows the cards already set up and asks whether to
// add another, collects the card details and sends them. The card number and
// CVC live only in memory until the request is sent and are never printed or
// logged; a server text that repeats the card number (also written in groups)
// shows it masked, and the CVC hidden.

#include <fmt/format.h>

#include <chrono>

#include "cmd/billing/billing.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::billing {
namespace {

int currentLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

std::string withoutCardDetails(std::string_view text, const PaymentMethodRequest& card) {
  return HideCardDetails(text, card.CardNumber, card.CVC);
}

}  // namespace

Outcome Create(iostreams::IOStreams& io) {
  auto& log = io.Log();
  log.Debug("Running billing create command");
  const ncp::Client client = ncp::NewClient();
  auto methods = GetPaymentMethods(client, log);
  if (!methods) return LogFailure(methods.error());

  if (!methods->empty()) {
    io.Out << "You already have payment methods set up.\n"
              "Here are your existing payment methods:\n"
           << PaymentMethodsTable(*methods) << "Do you want to add a new payment method? (y/n) " << std::flush;
    std::string answer;
    bool answered = static_cast<bool>(std::getline(io.In, answer));
    if (!io.InTTY) io.Out << "\n" << std::flush;
    // Anything but yes (the end of input included) is a decision, not a failure.
    if (!answered || strutil::ToLowerASCII(strutil::TrimSpace(answer)) != "y") return {};
  }

  auto info = CollectPaymentInfo(io, currentLocalYear());
  if (!info) return LogFailure(info.error());

  if (auto session = CheckSession(client, log); !session) return LogFailure(session.error());
  auto created = client.AddPaymentMethod(*info);
  if (created) {
    log.Info("Payment method created successfully");
    log.Debug("Created payment method: " + withoutCardDetails(Describe(*created), *info));
    return {};
  }
  const ncp::PaymentError& e = created.error();
  if (e.Is(ncp::Error::Kind::Transport)) return LogFailure("Error making request: " + e.message);
  if (e.Is(ncp::Error::Kind::Undecodable)) return LogFailure("Error decoding response: " + e.message);
  const std::string shownBody = withoutCardDetails(e.body, *info);
  log.Debug(fmt::format("Payment method creation failed - Status: {}, Response: {}", e.status, shownBody));
  return LogFailure(withoutCardDetails(TranslatePaymentError(e.status, e.refusal), *info));
}

std::unique_ptr<cli::Command> newCreateCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "create";
  cmd->Short = "Create a payment method";
  cmd->Long = "Add a new payment method to your account";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) -> Outcome { return Create(c.IO()); };
  return cmd;
}

}  // namespace nimbrel::billing
