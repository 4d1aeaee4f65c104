#pragma once
// Records the control plane sends and receives, with their JSON readers.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"

namespace nimbrel::ncp {

/// A store as sent to NCP; empty members (and a false IsGlobal) are left out.
struct StoreRequest {
  std::string Name;
  std::string URL;
  std::string AWSAccessKeyID;
  std::string AWSSecretAccessKey;
  std::string AzureClientID;
  std::string AzureClientSecret;
  std::string AzureTenantID;
  bool IsGlobal = false;
};
/// The JSON body of a StoreRequest, members in the order NCP documents them.
nlohmann::ordered_json ToJSON(const StoreRequest& store);

/// A store as NCP returns it (secrets are never returned).
struct StoreResponse {
  std::string Name;
  std::string URL;
  std::string AWSAccessKeyID;
  std::string AzureClientID;
  std::string AzureTenantID;
  bool IsGlobal = false;
};

struct StoresResponse {
  std::vector<StoreResponse> Stores;
};

/// Reads a record from JSON: missing members and nulls leave fields empty,
/// unknown members are ignored, a member of the wrong type is an error.
Result<StoreResponse> ParseStoreResponse(const nlohmann::json& j);
Result<StoresResponse> ParseStoresResponse(const nlohmann::json& j);

}  // namespace nimbrel::ncp
