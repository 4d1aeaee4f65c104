#pragma once
// The `billing` group: list the organisation's payment cards and add one. The
// group has no session guard; each request checks the session itself and
// fetches fresh cloud credentials when needed.

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/iostreams/iostreams.h"
#include "pkg/logger/logger.h"
#include "pkg/ncp/client.h"

namespace nimbrel::billing {

std::unique_ptr<cli::Command> NewCmd();
std::unique_ptr<cli::Command> newCreateCmd();
std::unique_ptr<cli::Command> newListCmd();

/// A card as the server describes it (never the number or the CVC).
struct PaymentMethod {
  std::string ID;
  std::string Last4;
  std::string Brand;
  std::string ExpMonth;  ///< the JSON number's literal text
  std::string ExpYear;   ///< the JSON number's literal text
  std::string Name;
  std::string Email;
};

/// The card details typed by the user, as sent to the server.
struct PaymentMethodRequest {
  std::string CardNumber;
  std::string ExpMonth;
  std::string ExpYear;
  std::string CVC;
  std::string Name;
  std::string Email;
};

/// Reads one payment method object; numbers keep their literal text.
Result<PaymentMethod> ParsePaymentMethod(const nlohmann::json& j);
/// The methods of a list answer ({"payment_methods": [...]}; absent means none).
Result<std::vector<PaymentMethod>> ParsePaymentMethods(std::string_view body);
/// The method of a create answer ({"paymentMethod": {...}}).
Result<PaymentMethod> ParseCreatedPaymentMethod(std::string_view body);
/// The method with its field names, as the create command's debug line shows it.
std::string Describe(const PaymentMethod& m);

/// The bordered table NAME, EMAIL, CARD SUFFIX, EXP MONTH, EXP YEAR.
std::string PaymentMethodsTable(const std::vector<PaymentMethod>& methods);

/// Sends a request after checking the session (and the cloud credentials).
/// Fails with "please log in to run this command: <why>" or
/// "Error making request: <cause>"; an answer of any status is returned.
Result<http::Response> FetchWithAuth(const ncp::Client& client, logger::Logger& log,
                                     const std::function<Result<http::Response>()>& send);

/// The organisation's payment methods, with a message for each refusal.
Result<std::vector<PaymentMethod>> GetPaymentMethods(const ncp::Client& client, logger::Logger& log);

/// A friendly message for a refused payment request: field errors first, then
/// the processor's error code, then the status code.
std::string TranslatePaymentError(int status, std::string_view body);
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

/// The actions.
Outcome List(iostreams::IOStreams& io);
Outcome Create(iostreams::IOStreams& io);

}  // namespace nimbrel::billing
