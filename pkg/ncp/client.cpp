#include "pkg/ncp/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/config/config.h"
#include "lib/jsontext/jsontext.h"
#include "pkg/ncp/answer.h"
#include "pkg/requestid/requestid.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::ncp {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string BaseURL() { return envOr("NCP_URL", buildinfo::DefaultNCPURL); }
std::string AIMLBaseURL() { return envOr("AIML_URL", buildinfo::DefaultAIMLURL); }

Client NewClient() { return Client(BaseURL(), config::GetString("access_token")); }

namespace {

// The message of an error answer that gives no reason of its own: the status
// with its standard phrase, "Bad Gateway (status 502)", so the message is
// never empty and always says what the server answered.
std::string statusMessage(int status) {
  std::string phrase = http::StatusText(status);
  return phrase.empty() ? fmt::format("status {}", status) : fmt::format("{} (status {})", phrase, status);
}

}  // namespace

std::string RefusalMessage(int status, std::string_view body) {
  nlohmann::ordered_json obj;
  if (!jsontext::CheckDepth(body)) return statusMessage(status);
  try {
    std::istringstream in{std::string(body)};
    in >> obj;
  } catch (const std::exception&) {
    return statusMessage(status);
  }
  if (!obj.is_object()) return statusMessage(status);
  if (obj.empty()) return "empty response";
  if (auto it = obj.find("detail"); it != obj.end()) {
    // A null or blank detail is no reason: say what the server answered.
    if (it->is_null() || (it->is_string() && strutil::TrimSpace(it->get_ref<const std::string&>()).empty()))
      return statusMessage(status);
    return strutil::EscapeControls(jsontext::Text(*it));
  }
  // Validation errors map each field to a list of messages; the first field's
  // first message says what went wrong.
  // The reason is one line of the server's text: its control characters (line
  // breaks included, which could fake a line of our own) are shown escaped.
  const auto& value = obj.begin().value();
  if (value.is_array() && !value.empty()) return strutil::EscapeControls(jsontext::Text(value.front()));
  return strutil::EscapeControls(jsontext::Text(value));
}

Result<http::Response> Client::Send(Call call) const {
  http::Request req;
  req.method = std::move(call.method);
  req.url = url_ + call.endpoint;
  req.body = std::move(call.body);
  req.form = std::move(call.form);
  if (!call.contentType.empty()) req.headers.Set("Content-Type", call.contentType);
  for (auto& [name, value] : call.headers) req.headers.Set(name, std::move(value));
  if (call.withToken) req.headers.Set("Authorization", "Bearer " + token_);
  if (call.withRequestID) req.headers.Set("X-Request-ID", requestid::Get());
  req.timeout = call.timeout;
  req.onUploadProgress = std::move(call.onUploadProgress);
  req.onRequestHeaders = std::move(call.onRequestHeaders);
  if (call.onChunk) {
    // Streamed answers of the control plane are live feeds (a job's log, a
    // launch's progress): silent for as long as the work is.
    req.liveBody = true;
    return http::Stream(req, call.streamIf, call.onChunk);
  }
  return http::Do(req);
}

std::string Error::Text() const {
  return kind == Kind::Undecodable ? "failed to decode response: " + message : message;
}

namespace internal {

Call JSONCall(std::string method, std::string endpoint, const nlohmann::ordered_json& body) {
  Call call;
  call.method = std::move(method);
  call.endpoint = std::move(endpoint);
  call.body = jsontext::Encode(body);
  call.contentType = "application/json";
  return call;
}

Error TransportError(std::string message) {
  return Error{Error::Kind::Transport, 0, "", std::move(message), ""};
}

Error Refused(const http::Response& res, std::string message) {
  return Error{Error::Kind::Refused, res.status, res.reason, std::move(message), res.body};
}

Error RefusedByServer(const http::Response& res) {
  return Refused(res, RefusalMessage(res.status, res.body));
}

Error Undecodable(const http::Response& res, std::string message) {
  return Error{Error::Kind::Undecodable, res.status, res.reason, std::move(message), res.body};
}

Answer<> TakeStatus(Result<http::Response> res, bool (*takes)(int)) {
  if (!res) return std::unexpected(TransportError(res.error()));
  if (!takes(res->status)) return std::unexpected(RefusedByServer(*res));
  return {};
}

}  // namespace internal

}  // namespace nimbrel::ncp
