// Payment methods of the organisation, with a payment processor's refusals:
// field checks answer {"error": {field: [messages]}}, card refusals answer 402
// {"error": {"message", "type", "code"}}. Test cards: 4000000000000002 is
// declined, 4000000000000127 has a wrong CVC, 4000000000000119 fails to process.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

// Lists and adds an organization's payment methods, for its admins only. Both handlers start with
// admin(), which has already answered when it returns nothing. create() then works in stages: the
// field checks are collected into one 400 answer, the card checks stop at the first refusal with a
// 402, and only then is a record stored. The digit check matters to later steps, since std::stoi,
// luhn() and brandOf() rely on text that is all digits and of a known length.
bool allDigits(const std::string& s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Checksum from the right, doubling every second digit; the input must be digits only. For
// 4000000000000002 the last digit gives 2 and the leading 4, in sixteenth place, is doubled to 8,
// so the sum is 10 and the number passes.
bool luhn(const std::string& number) {
  int sum = 0;
  bool twice = false;
  for (auto it = number.rbegin(); it != number.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      // Same as adding the two digits of the doubled value: 7 becomes 14, then 5, which is 1 + 4.
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Needs at least four leading digits, which the 13-digit minimum in create() ensures. A number
// starting 2221 is matched by its four-digit range, since its first two digits, 22, lie outside 51
// to 55.
std::string brandOf(const std::string& n) {
  int two = std::stoi(n.substr(0, 2));
  int four = std::stoi(n.substr(0, 4));
  if (n[0] == '4') return "visa";
  if ((two >= 51 && two <= 55) || (four >= 2221 && four <= 2720)) return "mastercard";
  if (two == 34 || two == 37) return "amex";
  if (four == 6011 || two == 65) return "discover";
  return "unknown";
}

nlohmann::json methodJSON(const PaymentMethod& m) {
  return {{"id", m.id},           {"last4", m.last4},       {"brand", m.brand}, {"exp_month", m.expMonth},
          {"exp_year", m.expYear}, {"name", m.name},         {"email", m.email}};
}

void cardError(httplib::Response& res, const char* code, const char* message) {
  SendJSON(res, 402, {{"error", {{"message", message}, {"type", "card_error"}, {"code", code}}}});
}

std::optional<User> admin(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return std::nullopt;
  if (!user->isAdmin) {
    SendDetail(res, 403, "You are not an organization admin.");
    return std::nullopt;
  }
  return user;
}

void list(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = admin(ctx, req, res);
  if (!user) return;
  nlohmann::json methods = nlohmann::json::array();
  ctx.state.Read([&](const Data& data) {
    for (const auto& m : data.paymentMethods) {
      if (m.orgId == user->orgId) methods.push_back(methodJSON(m));
    }
  });
  SendJSON(res, 200, {{"payment_methods", methods}});
}

void create(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = admin(ctx, req, res);
  if (!user) return;
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  std::string number = StringMember(*body, "card_number");
  std::string month = StringMember(*body, "exp_month");
  std::string year = StringMember(*body, "exp_year");
  std::string cvc = StringMember(*body, "cvc");
  std::string name = StringMember(*body, "name");
  auto email = NormalizeEmail(StringMember(*body, "email"));

  FieldErrors errors;
  if (!allDigits(number, 13, 19)) errors["card_number"].push_back("Enter a card number of 13 to 19 digits.");
  // Zero stands for malformed text and falls out of the range test below, so std::stoi never sees
  // anything but one or two digits. Both "7" and "07" give 7.
  int m = allDigits(month, 1, 2) ? std::stoi(month) : 0;
  if (m < 1 || m > 12) errors["exp_month"].push_back("Enter a month from 1 to 12.");
  // Four digits are required, so "27" is refused and not read as a short year. "0000" also yields
  // 0 and gets the same message.
  int y = allDigits(year, 4, 4) ? std::stoi(year) : 0;
  if (y == 0) errors["exp_year"].push_back("Enter a four-digit year.");
  if (!allDigits(cvc, 3, 4)) errors["cvc"].push_back("Enter the 3 or 4 digits of the security code.");
  if (name.empty()) errors["name"].push_back("This field is required.");
  if (!email) errors["email"].push_back("Enter a valid email address.");
  if (!errors.empty()) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [field, messages] : errors) fields[field] = messages;
    return SendJSON(res, 400, {{"error", fields}});
  }

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to compare with the card's
  // values. The date is in UTC.
  int thisYear = tm.tm_year + 1900, thisMonth = tm.tm_mon + 1;
  // The order decides which refusal wins: a test card sent with a past date answers expired_card,
  // not its own error. A card is good through its whole expiry month, so in month 6 a card for 6
  // of the same year passes and one for 5 does not.
  if (!luhn(number)) return cardError(res, "incorrect_number", "Your card number is incorrect.");
  if (y < thisYear || (y == thisYear && m < thisMonth)) return cardError(res, "expired_card", "Your card has expired.");
  if (number == "4000000000000002") return cardError(res, "card_declined", "Your card was declined.");
  if (number == "4000000000000127") return cardError(res, "incorrect_cvc", "Your card's security code is incorrect.");
  if (number == "4000000000000119") {
    return cardError(res, "processing_error", "An error occurred while processing your card.");
  }

  // Of the card number only the last four digits and the brand go into the record; the security
  // code is not copied at all.
  PaymentMethod method;
  method.orgId = user->orgId;
  method.last4 = number.substr(number.size() - 4);
  method.brand = brandOf(number);
  method.name = name;
  method.email = *email;
  method.expMonth = m;
  method.expYear = y;
  auto saved = ctx.state.Mutate([&](Data& data) {
    // The id is drawn inside the callback because the counter is part of the shared state. method
    // is captured by reference, so the answer below carries the id too.
    method.id = fmt::format("pm_emulator_{}", data.nextPaymentId++);
    data.paymentMethods.push_back(method);
    return true;
  });
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  SendJSON(res, 200, {{"paymentMethod", methodJSON(method)}});
}

}  // namespace

// Both routes share one path and differ by HTTP method. The lambdas keep a reference to ctx, which
// must outlive the server.
void RegisterBillingRoutes(httplib::Server& server, Context& ctx) {
  server.Get("/api/v1/payment/org/", [&ctx](const httplib::Request& req, httplib::Response& res) { list(ctx, req, res); });
  server.Post("/api/v1/payment/org/",
              [&ctx](const httplib::Request& req, httplib::Response& res) { create(ctx, req, res); });
}

}  // namespace nimbrel::emulator
