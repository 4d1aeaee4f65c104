// The billing group and what its two commands share: the authorised request,
// reading the payment methods and their table.

#include "cmd/billing/billing.h"

#include <fmt/format.h>

#include <sstream>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/credentials/credentials.h"
#include "pkg/table/table.h"

namespace nimbrel::billing {
namespace {

Result<std::string> textOf(const nlohmann::json& obj, const char* member, bool numberAllowed) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (numberAllowed && it->is_number()) return it->dump();
  return Fail(fmt::format("member \"{}\" is a {}, not a {}", member, it->type_name(),
                          numberAllowed ? "number" : "string"));
}

Result<nlohmann::json> parse(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(fmt::format("invalid JSON at byte {}", e.byte));
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewCmd() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "billing";
  cmd->Short = "Commands related to billing";
  cmd->Long = "Commands for managing payment methods and billing information";
  cmd->AddCommand(newCreateCmd());
  cmd->AddCommand(newListCmd());
  return cmd;
}

Result<PaymentMethod> ParsePaymentMethod(const nlohmann::json& j) {
  PaymentMethod m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(fmt::format("expected a payment method object, got {}", j.type_name()));
  struct Member {
    const char* name;
    std::string* field;
    bool number;
  };
  for (const Member& member : {Member{"id", &m.ID, false}, Member{"last4", &m.Last4, false},
                               Member{"brand", &m.Brand, false}, Member{"exp_month", &m.ExpMonth, true},
                               Member{"exp_year", &m.ExpYear, true}, Member{"name", &m.Name, false},
                               Member{"email", &m.Email, false}}) {
    auto value = textOf(j, member.name, member.number);
    if (!value) return Fail(value.error());
    *member.field = std::move(*value);
  }
  return m;
}

Result<std::vector<PaymentMethod>> ParsePaymentMethods(std::string_view body) {
  auto j = parse(body);
  if (!j) return Fail(j.error());
  std::vector<PaymentMethod> out;
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail(fmt::format("expected a JSON object, got {}", j->type_name()));
  auto it = j->find("payment_methods");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("member \"payment_methods\" is a {}, not an array", it->type_name()));
  for (const auto& e : *it) {
    auto m = ParsePaymentMethod(e);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<PaymentMethod> ParseCreatedPaymentMethod(std::string_view body) {
  auto j = parse(body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return PaymentMethod{};
  if (!j->is_object()) return Fail(fmt::format("expected a JSON object, got {}", j->type_name()));
  auto it = j->find("paymentMethod");
  if (it == j->end()) return PaymentMethod{};
  return ParsePaymentMethod(*it);
}

std::string Describe(const PaymentMethod& m) {
  return fmt::format("{{ID:{} Last4:{} Brand:{} ExpMonth:{} ExpYear:{} Name:{} Email:{}}}", m.ID, m.Last4, m.Brand,
                     m.ExpMonth, m.ExpYear, m.Name, m.Email);
}

std::string PaymentMethodsTable(const std::vector<PaymentMethod>& methods) {
  std::ostringstream unused;
  table::Writer t = table::NewBordered(unused);
  t.SetHeader({"NAME", "EMAIL", "CARD SUFFIX", "EXP MONTH", "EXP YEAR"});
  for (const auto& m : methods) t.Append({m.Name, m.Email, m.Last4, m.ExpMonth, m.ExpYear});
  return t.String();
}

Result<http::Response> FetchWithAuth(const ncp::Client& client, logger::Logger& log,
                                     const std::function<Result<http::Response>()>& send) {
  if (auto session = credentials::ValidateCredentials(client, log); !session)
    return Fail("please log in to run this command: " + session.error());
  auto res = send();
  if (!res) return Fail("Error making request: " + res.error());
  return res;
}

Result<std::vector<PaymentMethod>> GetPaymentMethods(const ncp::Client& client, logger::Logger& log) {
  auto res = FetchWithAuth(client, log, [&] { return client.GetPaymentMethods(); });
  if (!res) return Fail(res.error());
  switch (res->status) {
    case 200: {
      auto methods = ParsePaymentMethods(res->body);
      if (!methods) return Fail("Error decoding payment methods: " + methods.error());
      return methods;
    }
    case 403:
      return Fail("You are not logged in as an organization admin");
    case 404:
      return Fail("You appear to have no organization with billing methods");
    case 500:
      return Fail(fmt::format("Unknown error occurred. Please contact {}", buildinfo::SupportEmail));
    default:
      log.Debug(fmt::format("Get payment methods failed - Status: {}, Response: {}", res->status, res->body));
      return Fail(TranslatePaymentError(res->status, res->body));
  }
}

}  // namespace nimbrel::billing
