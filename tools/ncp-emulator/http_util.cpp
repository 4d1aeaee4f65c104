/*
 * Turns results into JSON answers and checks what comes in: request bodies, bearer tokens and
 * e-mail addresses. ReadJSONObject and Authenticate write the error answer themselves and return
 * nullopt, so a handler only has to stop; UserFromToken instead reports the reason through a
 * pointer and leaves the answer to Authenticate. A token alone is not enough: its session and user
 * are looked up in the shared state on each check, so a revoked session ends access even before
 * the token expires.
 */
#include "tools/ncp-emulator/http_util.h"

#include <algorithm>
#include <cctype>

#include "tools/ncp-emulator/clock.h"

namespace nimbrel::emulator {

void SendJSON(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendDetail(httplib::Response& res, int status, const std::string& message) {
  SendJSON(res, status, {{"detail", message}});
}

void SendFieldErrors(httplib::Response& res, const FieldErrors& errors) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [field, messages] : errors) body[field] = messages;
  SendJSON(res, 400, body);
}

std::optional<nlohmann::json> ReadJSONObject(const httplib::Request& req, httplib::Response& res) {
  std::string_view text = req.body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return nlohmann::json::object();
  // With exceptions turned off, a syntax error comes back as a discarded value, which is not null
  // and so passes the next test and is caught by the one after it.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_null()) return nlohmann::json::object();
  if (doc.is_discarded()) {
    SendDetail(res, 400, "JSON parse error: the request body is not valid JSON.");
    return std::nullopt;
  }
  if (!doc.is_object()) {
    SendDetail(res, 400, "Invalid data. Expected a JSON object.");
    return std::nullopt;
  }
  return doc;
}

std::string StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<User> UserFromToken(Context& ctx, const httplib::Request& req, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<User> {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) return fail("Authentication credentials were not provided.");
  constexpr std::string_view kBearer = "Bearer ";
  // A header of just "Bearer " counts as no credentials.
  if (!header.starts_with(kBearer) || header.size() == kBearer.size()) {
    return fail("Authentication credentials were not provided.");
  }
  auto claims = ctx.signer.Verify(std::string_view(header).substr(kBearer.size()), NowMicros() / 1000000);
  if (!claims || claims->value("token_type", "") != "access") {
    return fail("Given token not valid for any token type");
  }
  std::string sub = claims->value("sub", "");
  std::string sid = claims->value("sid", "");
  std::optional<User> user;
  ctx.state.Read([&](const Data& data) {
    auto session = std::find_if(data.sessions.begin(), data.sessions.end(),
                                [&](const Session& s) { return s.id == sid; });
    if (session == data.sessions.end() || session->revoked) return;
    for (const auto& u : data.users) {
      // The session's owner and the token's subject must be the same active user; the record is
      // copied out, since it is used after the callback has ended.
      if (std::to_string(u.id) == sub && u.id == session->userId && u.active) user = u;
    }
  });
  if (!user) return fail("Given token not valid for any token type");
  return user;
}

std::optional<User> Authenticate(Context& ctx, const httplib::Request& req, httplib::Response& res,
                                 bool errorMember) {
  std::string why;
  auto user = UserFromToken(ctx, req, &why);
  if (!user) {
    nlohmann::json body = {{"detail", why}};
    // The reason text is what tells a missing token from a bad one here, so this literal must stay
    // equal to the one in UserFromToken.
    if (why != "Authentication credentials were not provided.") body["code"] = "token_not_valid";
    if (errorMember) body["error"] = why;
    SendJSON(res, 401, body);
  }
  return user;
}

std::optional<std::string> NormalizeEmail(const std::string& email) {
  std::string e = email;
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.pop_back();
  size_t start = 0;
  while (start < e.size() && std::isspace(static_cast<unsigned char>(e[start]))) ++start;
  e = e.substr(start);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos || e.size() > 254) {
    return std::nullopt;
  }
  std::string domain = e.substr(at + 1);
  size_t dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == domain.size()) return std::nullopt;
  if (std::any_of(e.begin(), e.end(), [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); })) {
    return std::nullopt;
  }
  return e;
}

}  // namespace nimbrel::emulator
