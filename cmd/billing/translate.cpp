// Friendly messages for refused payment requests. The server refuses in three
// ways, tried in this order: field-by-field checks, the payment processor's
// error (both read from the body by the client: ncp::PaymentRefusal), or only
// a status code.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>

#include "cmd/billing/billing.h"

namespace nimbrel::billing {
namespace {

// "Payment validation failed: ..." for field-by-field checks; nullopt when
// there are none.
std::optional<std::string> fieldErrors(const ncp::PaymentRefusal& refusal) {
  // Without field errors the caller has to move on to the next source, hence nullopt rather than
  // an empty message.
  if (refusal.FieldErrors.empty()) return std::nullopt;
  std::vector<std::string> texts;
  // Several refused fields end up in one line: cvc with "too short" and email with "required" give
  // "Payment validation failed: Security code (CVC): too short; Email: required".
  for (const auto& [field, message] : refusal.FieldErrors)
    texts.push_back(fmt::format("{}: {}", TranslateFieldName(field), message));
  return fmt::format("Payment validation failed: {}", fmt::join(texts, "; "));
}

// The processor's message, or the friendly text for its code.
std::optional<std::string> processorError(const ncp::PaymentRefusal& refusal) {
  static const std::map<std::string, std::string, std::less<>> kCodes{
      {"expired_card", "Your card has expired. Please use a different payment method."},
      {"card_declined", "Your card was declined. Please try a different payment method or contact your bank."},
      {"incorrect_cvc", "The security code (CVC) you entered is incorrect. Please check and try again."},
      {"incorrect_number", "The card number you entered is incorrect. Please check and try again."},
      {"processing_error",
       "There was an error processing your payment. Please try again or use a different card."},
      {"card_not_supported", "This type of card is not supported. Please try a different payment method."},
      {"invalid_expiry_year", "The expiration date you entered is invalid. Please check and try again."},
      {"invalid_expiry_month", "The expiration date you entered is invalid. Please check and try again."},
      {"postal_code_invalid", "The postal code you entered is invalid. Please check your billing address."},
  };
  // The message is required even for a known code: card_declined with an empty Message yields
  // nullopt, and the status code then picks the text.
  if (!refusal.Processor || refusal.Processor->Message.empty()) return std::nullopt;
  const std::string& code = refusal.Processor->Code;
  // A known code replaces the processor's own message; an unknown one passes that message on after
  // "Payment failed: ".
  if (auto known = kCodes.find(code); known != kCodes.end()) return known->second;
  return fmt::format("Payment failed: {}", refusal.Processor->Message);
}

}  // namespace

std::string TranslateFieldName(std::string_view field) {
  // std::less<> lets find() take the string_view directly, without building a std::string for each
  // lookup.
  static const std::map<std::string, std::string, std::less<>> kNames{
      {"card_number", "Card number"}, {"exp_month", "Expiration month"}, {"exp_year", "Expiration year"},
      {"cvc", "Security code (CVC)"}, {"name", "Name on card"},          {"email", "Email"},
  };
  auto it = kNames.find(field);
  // A field missing from the map keeps the server's name, so a new field still shows up in the
  // message.
  return it != kNames.end() ? it->second : std::string(field);
}

std::string TranslatePaymentError(int status, const ncp::PaymentRefusal& refusal) {
  // The most specific source wins: a 402 with code expired_card and a message reports the expired
  // card, not the general decline below.
  if (auto text = fieldErrors(refusal)) return *text;
  if (auto text = processorError(refusal)) return *text;
  switch (status) {
    case 400:
      return "Invalid payment information provided. Please check your card details and try again.";
    case 402:
      return "Your payment was declined. Please try a different payment method or contact your bank.";
    // GetPaymentMethods answers 403, 404 and 500 with its own texts before it calls this function,
    // so the wording for 403 and 404 here serves the create command.
    case 403:
      return "You don't have permission to perform this payment operation.";
    case 404:
      return "Payment method not found or billing information is not set up correctly.";
    case 429:
      return "Too many payment attempts. Please wait a moment and try again.";
    default:
      // Other statuses keep their number in the text; a 500 while adding a card reads "Payment
      // failed with status code 500...".
      return fmt::format("Payment failed with status code {}. Please try again or contact support.", status);
  }
}

}  // namespace nimbrel::billing
