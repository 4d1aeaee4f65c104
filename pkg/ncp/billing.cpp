// Billing: the organisation's payment methods. Refusals carry the payment
// processor's codes, read here into the error (PaymentError::refusal).

#include "pkg/ncp/answer.h"
#include "pkg/ncp/client.h"

namespace nimbrel::ncp {
namespace {

// Take does the deciding and decoding; this only widens its Error to a PaymentError. Both
// operations share the fixed Only200, so a 201 to a created payment method would come back as
// Refused.
template <class T, class Decode>
Answer<T, PaymentError> takePayment(Result<http::Response> res, Decode decode) {
  auto answer = internal::Take<T>(std::move(res), internal::Only200, decode);
  if (answer) return std::move(*answer);
  PaymentError error{std::move(answer.error()), {}};
  // The body was moved into `error` on the line above, so it is read from there and no longer from
  // `answer`. An Undecodable body belongs to a 200 answer and a Transport error has none, so for
  // both the refusal stays empty.
  if (error.Is(Error::Kind::Refused)) error.refusal = DecodePaymentRefusal(error.body);
  return std::unexpected(std::move(error));
}

}  // namespace

Answer<std::vector<PaymentMethod>, PaymentError> Client::ListPaymentMethods() const {
  Call call;
  call.endpoint = "/api/v1/payment/org/";
  return takePayment<std::vector<PaymentMethod>>(Send(std::move(call)), DecodePaymentMethods);
}

Answer<PaymentMethod, PaymentError> Client::AddPaymentMethod(const PaymentMethodRequest& card) const {
  Call call = internal::JSONCall("POST", "/api/v1/payment/org/",
                                 {{"card_number", card.CardNumber},
                                  {"exp_month", card.ExpMonth},
                                  {"exp_year", card.ExpYear},
                                  {"cvc", card.CVC},
                                  {"name", card.Name},
                                  {"email", card.Email}});
  return takePayment<PaymentMethod>(Send(std::move(call)), DecodeCreatedPaymentMethod);
}

}  // namespace nimbrel::ncp
