// Stores: named storage locations with their credentials. Every call sends a
// JSON body (null for the bodiless ones) and takes any status below 400.

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {
namespace {

// The request as JSON followed by a line feed.
Call storeCall(std::string method, std::string endpoint, const nlohmann::ordered_json& body) {
  Call call = internal::JSONCall(std::move(method), std::move(endpoint), body);
  *call.body += "\n";
  return call;
}

std::string byName(std::string_view name) { return "/api/v1/store/?name=" + http::QueryEscape(name); }

}  // namespace

Answer<StoresResponse> Client::ListStores() const {
  return internal::Take<StoresResponse>(Send(storeCall("GET", "/api/v1/store/", nullptr)), internal::Below400,
                                        DecodeStores);
}

Answer<StoreResponse> Client::CreateStore(const StoreRequest& request) const {
  return internal::Take<StoreResponse>(Send(storeCall("POST", "/api/v1/store/", ToJSON(request))),
                                       internal::Below400, DecodeStore);
}

Answer<StoreResponse> Client::UpdateStore(std::string_view name, const StoreRequest& request) const {
  return internal::Take<StoreResponse>(Send(storeCall("PATCH", byName(name), ToJSON(request))),
                                       internal::Below400, DecodeStore);
}

Answer<> Client::DeleteStore(std::string_view name) const {
  return internal::TakeStatus(Send(storeCall("DELETE", byName(name), nullptr)), internal::Below400);
}

}  // namespace nimbrel::ncp
