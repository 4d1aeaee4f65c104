// Stores: named storage locations with their credentials.

#include <fmt/format.h>

#include "pkg/ncp/client.h"

namespace nimbrel::ncp {
namespace {

Result<> readString(const nlohmann::json& obj, const char* member, std::string& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("member \"{}\" is a {}, not a string", member, it->type_name()));
  out = it->get<std::string>();
  return {};
}

Result<> readBool(const nlohmann::json& obj, const char* member, bool& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("member \"{}\" is a {}, not a boolean", member, it->type_name()));
  out = it->get<bool>();
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const StoreRequest& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* member, const std::string& value) {
    if (!value.empty()) j[member] = value;
  };
  put("name", s.Name);
  put("url", s.URL);
  put("aws_access_key_id", s.AWSAccessKeyID);
  put("aws_secret_access_key", s.AWSSecretAccessKey);
  put("azure_client_id", s.AzureClientID);
  put("azure_client_secret", s.AzureClientSecret);
  put("azure_tenant_id", s.AzureTenantID);
  if (s.IsGlobal) j["is_global"] = true;
  return j;
}

Result<StoreResponse> ParseStoreResponse(const nlohmann::json& j) {
  StoreResponse s;
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail(fmt::format("expected a store object, got {}", j.type_name()));
  for (auto r : {readString(j, "name", s.Name), readString(j, "url", s.URL),
                 readString(j, "aws_access_key_id", s.AWSAccessKeyID),
                 readString(j, "azure_client_id", s.AzureClientID),
                 readString(j, "azure_tenant_id", s.AzureTenantID), readBool(j, "is_global", s.IsGlobal)})
    if (!r) return Fail(r.error());
  return s;
}

Result<StoresResponse> ParseStoresResponse(const nlohmann::json& j) {
  StoresResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(fmt::format("expected an object with stores, got {}", j.type_name()));
  auto it = j.find("stores");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("member \"stores\" is a {}, not an array", it->type_name()));
  for (const auto& e : *it) {
    auto s = ParseStoreResponse(e);
    if (!s) return Fail(s.error());
    out.Stores.push_back(std::move(*s));
  }
  return out;
}

Result<StoresResponse> Client::GetAPIV1Store() const {
  nlohmann::json j;
  if (auto r = DoJSON("GET", "/api/v1/store/", nullptr, &j); !r) return Fail(r.error());
  auto stores = ParseStoresResponse(j);
  if (!stores) return Fail("failed to decode response: " + stores.error());
  return stores;
}

Result<StoreResponse> Client::PostAPIV1Store(const StoreRequest& request) const {
  nlohmann::json j;
  if (auto r = DoJSON("POST", "/api/v1/store/", ToJSON(request), &j); !r) return Fail(r.error());
  auto store = ParseStoreResponse(j);
  if (!store) return Fail("failed to decode response: " + store.error());
  return store;
}

Result<StoreResponse> Client::PatchAPIV1Store(std::string_view name, const StoreRequest& request) const {
  nlohmann::json j;
  if (auto r = DoJSON("PATCH", "/api/v1/store/?name=" + http::QueryEscape(name), ToJSON(request), &j); !r)
    return Fail(r.error());
  auto store = ParseStoreResponse(j);
  if (!store) return Fail("failed to decode response: " + store.error());
  return store;
}

Result<> Client::DeleteAPIV1Store(std::string_view name) const {
  return DoJSON("DELETE", "/api/v1/store/?name=" + http::QueryEscape(name), nullptr);
}

}  // namespace nimbrel::ncp
