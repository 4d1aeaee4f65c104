#pragma once
// The `billing` group: list the organisation's payment cards and add one. The
// group has no session guard; each request checks the session itself and
// fetches fresh cloud credentials when needed.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "lib/errors/errors.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/jsonout/jsonout.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::billing {

std::unique_ptr<cli::Command> NewCmd();
std::unique_ptr<cli::Command> newCreateCmd();
std::unique_ptr<cli::Command> newListCmd();

/// A card as the server describes it (never the number or the CVC).
using PaymentMethod = ncp::PaymentMethod;
/// The card details typed by the user, as sent to the server.
using PaymentMethodRequest = ncp::PaymentMethodRequest;

/// The method with its field names, as the create command's debug line shows it.
std::string Describe(const PaymentMethod& m);

/// The bordered table NAME, EMAIL, CARD SUFFIX, EXP MONTH, EXP YEAR.
std::string PaymentMethodsTable(const std::vector<PaymentMethod>& methods);

/// Checks the session (and fetches fresh cloud credentials when needed)
/// before a payment request. Fails with "please log in to run this command:
/// <why>".
Result<> CheckSession(const ncp::Client& client, logger::Logger& log);

/// The organisation's payment methods, with a message for each refusal.
Result<std::vector<PaymentMethod>> GetPaymentMethods(const ncp::Client& client, logger::Logger& log);

/// A friendly message for a refused payment request: field errors first, then
/// the processor's error code, then the status code.
std::string TranslatePaymentError(int status, const ncp::PaymentRefusal& refusal);
/// How a field of the card form is called in messages.
std::string TranslateFieldName(std::string_view field);

/// Checks of the card prompts (answers already trimmed).
bool IsValidCardNumber(std::string_view number);
/// Month 1 to 12 and a year not before `currentYear`.
bool IsValidExpiry(std::string_view month, std::string_view year, int currentYear);
bool IsValidCVC(std::string_view cvc);
bool IsValidEmail(std::string_view email);
/// The first four and last four digits, an asterisk for each digit between.
std::string MaskCardNumber(std::string_view number);
/// `text` (a server's answer) with the card number masked wherever it
/// appears, also when written in groups ("4242 4242 ...", "4242-4242-..."),
/// and the CVC as asterisks wherever it stands as a number of its own.
std::string HideCardDetails(std::string_view text, std::string_view number, std::string_view cvc);

/// Asks for the card details. The card number and CVC are read without echo on
/// a terminal and then shown masked. Fails with a message when standard input
/// ends before every answer is given.
Result<PaymentMethodRequest> CollectPaymentInfo(iostreams::IOStreams& io, int currentYear);

/// The actions. List prints the table, or with --json the array of cards.
Outcome List(iostreams::IOStreams& io, const jsonout::Options& output = {});
Outcome Create(iostreams::IOStreams& io);

}  // namespace nimbrel::billing
