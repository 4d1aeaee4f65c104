// Friendly messages for refused payment requests. The server refuses in three
// ways, tried in this order: field-by-field checks ({"error": {field:
// [messages]}}), the payment processor's error ({"error": {"message", "type",
// "code"}}), or only a status code.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>

#include "cmd/billing/billing.h"

namespace nimbrel::billing {
namespace {

std::optional<nlohmann::ordered_json> parseStrict(std::string_view body) {
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "Payment validation failed: ..." when the body is a non-empty map of fields
// to lists of messages; nullopt when it is not that shape or holds no message.
std::optional<std::string> fieldErrors(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  if (it == body.end() || !it->is_object() || it->empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& [field, messages] : it->items()) {
    if (messages.is_null()) continue;
    if (!messages.is_array()) return std::nullopt;
    for (const auto& m : messages) {
      if (!m.is_string()) return std::nullopt;
      texts.push_back(fmt::format("{}: {}", TranslateFieldName(field), m.get<std::string>()));
    }
  }
  if (texts.empty()) return std::nullopt;
  return fmt::format("Payment validation failed: {}", fmt::join(texts, "; "));
}

// The processor's message, or the friendly text for its code.
std::optional<std::string> processorError(const nlohmann::ordered_json& body) {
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
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return std::nullopt;
  // All three members are strings when present; another type is not this shape.
  for (const char* member : {"message", "type", "code"}) {
    auto m = it->find(member);
    if (m != it->end() && !m->is_null() && !m->is_string()) return std::nullopt;
  }
  auto text = [&](const char* member) {
    auto m = it->find(member);
    return m != it->end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  const std::string message = text("message");
  const std::string code = text("code");
  if (message.empty()) return std::nullopt;
  if (auto known = kCodes.find(code); known != kCodes.end()) return known->second;
  return fmt::format("Payment failed: {}", message);
}

}  // namespace

std::string TranslateFieldName(std::string_view field) {
  static const std::map<std::string, std::string, std::less<>> kNames{
      {"card_number", "Card number"}, {"exp_month", "Expiration month"}, {"exp_year", "Expiration year"},
      {"cvc", "Security code (CVC)"}, {"name", "Name on card"},          {"email", "Email"},
  };
  auto it = kNames.find(field);
  return it != kNames.end() ? it->second : std::string(field);
}

std::string TranslatePaymentError(int status, std::string_view body) {
  if (auto parsed = parseStrict(body)) {
    if (auto text = fieldErrors(*parsed)) return *text;
    if (auto text = processorError(*parsed)) return *text;
  }
  switch (status) {
    case 400:
      return "Invalid payment information provided. Please check your card details and try again.";
    case 402:
      return "Your payment was declined. Please try a different payment method or contact your bank.";
    case 403:
      return "You don't have permission to perform this payment operation.";
    case 404:
      return "Payment method not found or billing information is not set up correctly.";
    case 429:
      return "Too many payment attempts. Please wait a moment and try again.";
    default:
      return fmt::format("Payment failed with status code {}. Please try again or contact support.", status);
  }
}

}  // namespace nimbrel::billing
