// Stores of the organisation: named S3 or Azure Blob locations. Errors follow
// the Django conventions ({"field": ["message"]} for bad input, {"detail": ...}
// for a missing store). Secrets are checked for presence and then dropped.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

constexpr const char* kRequired = "This field is required.";

// The length counts bytes. The lambda takes unsigned char because isalnum is undefined for
// negative values.
bool validName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// The bucket of s3://bucket/..., or the container of https://host/container/...;
// empty when the URL is neither.
std::string locationName(const std::string& url) {
  auto after = [&](std::string_view scheme) -> std::string {
    std::string rest = url.substr(scheme.size());
    if (scheme != "s3://") {
      auto slash = rest.find('/');
      if (slash == std::string::npos || slash == 0) return "";
      rest = rest.substr(slash + 1);
    }
    return rest.substr(0, rest.find('/'));
  };
  for (std::string_view scheme : {"s3://", "https://", "http://"}) {
    if (url.starts_with(scheme)) return after(scheme);
  }
  return "";
}

// What clients see of a store. The flags saying that a secret was supplied are left out.
nlohmann::json storeJSON(const Store& s) {
  return {{"name", s.name},
          {"url", s.url},
          {"aws_access_key_id", s.awsAccessKeyId},
          {"azure_client_id", s.azureClientId},
          {"azure_tenant_id", s.azureTenantId},
          {"is_global", s.isGlobal}};
}

// Applies the members of a create or update body to a store, collecting errors.
void apply(const nlohmann::json& body, Store& s, bool creating, FieldErrors& errors) {
  // An absent member leaves the target alone, which is what lets the same function serve partial
  // updates. A value of the wrong type records an error and also leaves the target alone.
  auto set = [&](const char* member, std::string& target) {
    if (body.contains(member)) {
      if (!body[member].is_string()) errors[member].push_back("Not a valid string.");
      else target = body[member].get<std::string>();
    }
  };
  set("url", s.url);
  set("aws_access_key_id", s.awsAccessKeyId);
  set("azure_client_id", s.azureClientId);
  set("azure_tenant_id", s.azureTenantId);
  // Only the fact that a secret was given is kept, never its text. Omitting it does not reset the
  // flag.
  if (!StringMember(body, "aws_secret_access_key").empty()) s.hasAwsSecret = true;
  if (!StringMember(body, "azure_client_secret").empty()) s.hasAzureSecret = true;
  if (body.contains("is_global")) {
    if (!body["is_global"].is_boolean()) errors["is_global"].push_back("Must be a valid boolean.");
    else s.isGlobal = body["is_global"].get<bool>();
  }
  // Checks the resulting URL rather than the body, so an update that omits url is tested against
  // the stored one.
  if (s.url.empty()) {
    errors["url"].push_back(kRequired);
  } else if (locationName(s.url).empty()) {
    errors["url"].push_back(
        "Enter an S3 URL (s3://bucket/path) or an Azure Blob Storage URL "
        "(https://account.blob.core.windows.net/container).");
  }
  // Only creation demands a secret beside its id; an update may change the id without sending the
  // secret again.
  if (creating) {
    if (!s.awsAccessKeyId.empty() && !s.hasAwsSecret) errors["aws_secret_access_key"].push_back(kRequired);
    if (!s.azureClientId.empty() && !s.hasAzureSecret) errors["azure_client_secret"].push_back(kRequired);
  }
}

void listStores(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  // Starts as an array so that an organisation without stores gets [] and not null.
  nlohmann::json stores = nlohmann::json::array();
  ctx.state.Read([&](const Data& data) {
    for (const auto& s : data.stores) {
      if (s.orgId == user->orgId) stores.push_back(storeJSON(s));
    }
  });
  SendJSON(res, 200, {{"stores", stores}});
}

void createStore(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  Store s;
  s.orgId = user->orgId;
  s.createdBy = user->id;
  FieldErrors errors;
  apply(*body, s, true, errors);
  s.name = StringMember(*body, "name");
  if (s.name.empty() && errors.empty()) s.name = locationName(s.url);
  // Stays silent when the URL is already at fault, since the name might have come from it.
  if (!validName(s.name) && !errors.count("url")) {
    errors["name"].push_back("Use 1 to 64 letters, digits, dots, dashes or underscores.");
  }
  if (!errors.empty()) return SendFieldErrors(res, errors);
  bool taken = false;
  // The lookup and the insertion share one callback, so they act on the same data. The taken flag
  // is tested before saved, which keeps a name clash apart from a failed save.
  auto saved = ctx.state.Mutate([&](Data& data) {
    if (data.FindStore(s.orgId, s.name)) {
      taken = true;
      return false;
    }
    data.stores.push_back(s);
    return true;
  });
  if (taken) return SendFieldErrors(res, {{"name", {"store with this name already exists."}}});
  // A failed save is only logged; the client still gets its 201.
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  SendJSON(res, 201, storeJSON(s));
}

void updateStore(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  // The store is chosen by the query parameter. A name inside the body is not read, so an update
  // cannot rename a store.
  std::string name = req.get_param_value("name");
  if (name.empty()) return SendFieldErrors(res, {{"name", {kRequired}}});
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  nlohmann::json answer;
  FieldErrors errors;
  bool missing = false;
  auto saved = ctx.state.Mutate([&](Data& data) {
    Store* s = data.FindStore(user->orgId, name);
    if (!s) {
      missing = true;
      return false;
    }
    // Works on a copy and assigns it back only when no error was found, so a body with one bad
    // member changes nothing at all.
    Store updated = *s;
    apply(*body, updated, false, errors);
    if (!errors.empty()) return false;
    *s = updated;
    answer = storeJSON(*s);
    return true;
  });
  if (missing) return SendDetail(res, 404, "Not found.");
  if (!errors.empty()) return SendFieldErrors(res, errors);
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  SendJSON(res, 200, answer);
}

void deleteStore(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto user = Authenticate(ctx, req, res);
  if (!user) return;
  std::string name = req.get_param_value("name");
  if (name.empty()) return SendFieldErrors(res, {{"name", {kRequired}}});
  bool found = false;
  auto saved = ctx.state.Mutate([&](Data& data) {
    // Matches organisation as well as name, so a store of the same name in another organisation
    // stays and the caller gets a 404.
    found = std::erase_if(data.stores, [&](const Store& s) { return s.orgId == user->orgId && s.name == name; }) > 0;
    return found;
  });
  if (!found) return SendDetail(res, 404, "Not found.");
  if (!saved) fmt::print(stderr, "ncp-emulator: {}\n", saved.error());
  res.status = 204;
}

}  // namespace

void RegisterStoreRoutes(httplib::Server& server, Context& ctx) {
  // Adapts a handler to httplib's signature. fn is copied because the lambda outlives this call,
  // while ctx is held by reference and must outlive the server. All four routes share one path and
  // differ only by method.
  auto bind = [&ctx](void (*fn)(Context&, const httplib::Request&, httplib::Response&)) {
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
  };
  server.Get("/api/v1/store/", bind(listStores));
  server.Post("/api/v1/store/", bind(createStore));
  server.Patch("/api/v1/store/", bind(updateStore));
  server.Delete("/api/v1/store/", bind(deleteStore));
}

}  // namespace nimbrel::emulator
