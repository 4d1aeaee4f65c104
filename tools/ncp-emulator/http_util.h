#pragma once
// Answers in the control plane's conventions: JSON bodies, Django-style errors
// (a "detail" member, or members holding lists of messages) and bearer tokens.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/ncp-emulator/context.h"

namespace nimbrel::emulator {

/// Field name -> messages, answered as a 400 body.
using FieldErrors = std::map<std::string, std::vector<std::string>>;

void SendJSON(httplib::Response& res, int status, const nlohmann::json& body);
/// {"detail": message}
void SendDetail(httplib::Response& res, int status, const std::string& message);
/// 400 {"field": ["message", ...], ...}
void SendFieldErrors(httplib::Response& res, const FieldErrors& errors);

/// The request body as a JSON object; an empty body or JSON null gives {}.
/// Anything else that is not an object answers 400 and gives nullopt.
std::optional<nlohmann::json> ReadJSONObject(const httplib::Request& req, httplib::Response& res);
/// A string member, "" when absent or not a string.
std::string StringMember(const nlohmann::json& obj, const char* name);

/// The user behind the request's bearer token; answers 401 and gives nullopt
/// when the token is missing, forged, expired or its session was revoked.
/// errorMember also puts the message into an "error" member (the job form's
/// convention).
std::optional<User> Authenticate(Context& ctx, const httplib::Request& req, httplib::Response& res,
                                 bool errorMember = false);
/// Same check without answering, for the early refusal of large uploads.
std::optional<User> UserFromToken(Context& ctx, const httplib::Request& req, std::string* why = nullptr);

/// Lower-cases and checks an e-mail address; nullopt when it is not one.
std::optional<std::string> NormalizeEmail(const std::string& email);

}  // namespace nimbrel::emulator
