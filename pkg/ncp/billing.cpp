// Billing: the organisation's payment methods. Callers tell the answers apart
// by status (refusals carry the payment processor's codes), so both
// operations return the answer as it came.

#include "pkg/ncp/client.h"

namespace nimbrel::ncp {

Result<http::Response> Client::GetPaymentMethods() const {
  Call call;
  call.method = "GET";
  call.endpoint = "/api/v1/payment/org/";
  return Send(std::move(call));
}

Result<http::Response> Client::PostPaymentMethod(std::string jsonBody) const {
  Call call;
  call.method = "POST";
  call.endpoint = "/api/v1/payment/org/";
  call.body = std::move(jsonBody);
  call.contentType = "application/json";
  return Send(std::move(call));
}

}  // namespace nimbrel::ncp
