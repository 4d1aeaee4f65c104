// Billing's pure pieces: the refusal translation, the card checks and masks,
// the prompts' order and corrections, and reading the server's records.

#include <gtest/gtest.h>

#include "cmd/billing/billing.h"

namespace nimbrel::billing {
namespace {

// Feeds fixed strings to the billing functions and compares the text or records that come back,
// with no server or terminal behind them. Refusal bodies go through ncp::DecodePaymentRefusal
// before TranslatePaymentError, so those rows cover the two steps together. The card checks and
// the mask are tested alone and then again through CollectPaymentInfo, which reads scripted
// answers in prompt order. The current year is passed in as 2026, so the expiry results do not
// depend on the clock.
TEST(TranslatePaymentError, FieldErrorsThenProcessorCodesThenStatus) {
  struct Case {
    int status;
    std::string body;
    // Compared whole, so a change in wording or in the "; " between field messages fails the row.
    std::string message;
  };
  // The rows follow the order of decision. Field messages come first, in the body's own order
  // rather than sorted, with one entry per message: two for card_number give two "Card number:"
  // entries. A field without a label, such as zip, keeps its key. Next, a known code picks the
  // text, and an unknown one shows the server's message after "Payment failed: ". The status
  // decides last, and 409 and 502 get the general text with the number in it.
  for (const auto& c : std::vector<Case>{
           {400, R"({"error":{"exp_month":["Enter a month from 1 to 12."]}})",
            "Payment validation failed: Expiration month: Enter a month from 1 to 12."},
           {400, R"({"error":{"cvc":["Too short."],"card_number":["Bad.","Really bad."],"zip":["Odd."]}})",
            "Payment validation failed: Security code (CVC): Too short.; Card number: Bad.; Card number: Really "
            "bad.; zip: Odd."},
           {400, R"({"error":{"name":["Required."],"email":["Invalid."],"exp_year":["Past."]}})",
            "Payment validation failed: Name on card: Required.; Email: Invalid.; Expiration year: Past."},
           {402, R"({"error":{"message":"Declined by bank","type":"card_error","code":"card_declined"}})",
            "Your card was declined. Please try a different payment method or contact your bank."},
           {402, R"({"error":{"message":"x","code":"expired_card"}})",
            "Your card has expired. Please use a different payment method."},
           {402, R"({"error":{"message":"x","code":"incorrect_cvc"}})",
            "The security code (CVC) you entered is incorrect. Please check and try again."},
           {402, R"({"error":{"message":"x","code":"incorrect_number"}})",
            "The card number you entered is incorrect. Please check and try again."},
           {402, R"({"error":{"message":"x","code":"processing_error"}})",
            "There was an error processing your payment. Please try again or use a different card."},
           {402, R"({"error":{"message":"x","code":"card_not_supported"}})",
            "This type of card is not supported. Please try a different payment method."},
           {402, R"({"error":{"message":"x","code":"invalid_expiry_year"}})",
            "The expiration date you entered is invalid. Please check and try again."},
           {402, R"({"error":{"message":"x","code":"invalid_expiry_month"}})",
            "The expiration date you entered is invalid. Please check and try again."},
           {402, R"({"error":{"message":"x","code":"postal_code_invalid"}})",
            "The postal code you entered is invalid. Please check your billing address."},
           {402, R"({"error":{"message":"Card velocity exceeded","code":"card_velocity_exceeded"}})",
            "Payment failed: Card velocity exceeded"},
           // An empty message: the code is not looked at, the status decides.
           {402, R"({"error":{"message":"","code":"card_declined"}})",
            "Your payment was declined. Please try a different payment method or contact your bank."},
           // An empty field map, or one without messages, is not a field refusal.
           {400, R"({"error":{}})",
            "Invalid payment information provided. Please check your card details and try again."},
           {400, R"({"error":{"cvc":[]}})",
            "Invalid payment information provided. Please check your card details and try again."},
           {403, "", "You don't have permission to perform this payment operation."},
           {404, "not json", "Payment method not found or billing information is not set up correctly."},
           {429, "", "Too many payment attempts. Please wait a moment and try again."},
           {409, "", "Payment failed with status code 409. Please try again or contact support."},
           {502, "[1,2]", "Payment failed with status code 502. Please try again or contact support."},
       }) {
    // Bodies that are empty, not JSON or not an object take this path too, and must decode to
    // something that leaves the choice to the status.
    EXPECT_EQ(TranslatePaymentError(c.status, ncp::DecodePaymentRefusal(c.body)), c.message)
        << c.status << " " << c.body;
  }
}

TEST(CardChecks, AcceptAndRejectAsTheFormExplains) {
  // The accepted lengths at 16 digits and at both edges, 13 and 19. The 19-digit number would fail
  // a Luhn checksum (its sum is 76) and is still accepted: length and digits decide.
  EXPECT_TRUE(IsValidCardNumber("4242424242424242"));
  EXPECT_TRUE(IsValidCardNumber("4222222222222"));
  EXPECT_TRUE(IsValidCardNumber("4242424242424242424"));
  // Twelve and twenty digits lie just outside the range. Separators are refused here, not
  // stripped, and the full-width digits show that only ASCII digits count.
  for (auto bad : {"424242424242", "42424242424242424242", "4242 4242 4242 4242", "4242-4242-4242-4242", "",
                   "42424242424242x2", "４２４２４２４２４２４２４２４２"})
    EXPECT_FALSE(IsValidCardNumber(bad)) << bad;

  // The last argument is the current year. January 2026 passes in 2026, since the caller hands
  // over no current month to compare with.
  EXPECT_TRUE(IsValidExpiry("05", "2026", 2026));
  EXPECT_TRUE(IsValidExpiry("12", "2030", 2026));
  EXPECT_TRUE(IsValidExpiry("1", "2026", 2026));
  // Covers months on both sides of 1 to 12, a past year, and text that is empty or not wholly a
  // number.
  for (auto [m, y] : std::vector<std::pair<std::string, std::string>>{
           {"13", "2030"}, {"0", "2030"}, {"5", "2025"}, {"May", "2030"}, {"5", ""}, {"", "2030"}, {"5", "30x"}})
    EXPECT_FALSE(IsValidExpiry(m, y, 2026)) << m << "/" << y;

  EXPECT_TRUE(IsValidCVC("123"));
  EXPECT_TRUE(IsValidCVC("1234"));
  for (auto bad : {"12", "12345", "12a", ""}) EXPECT_FALSE(IsValidCVC(bad)) << bad;

  EXPECT_TRUE(IsValidEmail("ada@example.com"));
  // Each address breaks one rule: no dot in the domain, a blank, two @ signs, nothing before the
  // @, and a dot at the start or the end of the domain.
  for (auto bad : {"ada@example", "ada @example.com", "ada@@example.com", "@example.com", "ada@.com", "ada@x."})
    EXPECT_FALSE(IsValidEmail(bad)) << bad;
}

// The mask keeps the length: 16 digits give 8 stars, 13 give 5 and 19 give 11.
TEST(CardChecks, MaskKeepsFourDigitsOnEachSide) {
  EXPECT_EQ(MaskCardNumber("4242424242424242"), "4242********4242");
  EXPECT_EQ(MaskCardNumber("4222222222222"), "4222*****2222");
  EXPECT_EQ(MaskCardNumber("4242424242424242424"), "4242***********2424");
}

// The server's echo of what was typed, in the forms servers write it: the
// number whole or in groups, the CVC as a number of its own.
TEST(HideCardDetails, MasksTheNumberInGroupsAndTheCVC) {
  const std::string n = "4242424242424242";
  struct Case {
    // A grouped number is replaced as one piece, separators included, so each form ends as the
    // same 4242********4242. The CVC is masked only where no other digit touches it: 987 becomes
    // ***, while 1987 and 9870 stay.
    std::string in, want;
  } cases[] = {
      {"card 4242424242424242 refused", "card 4242********4242 refused"},
      {"card 4242 4242 4242 4242 refused", "card 4242********4242 refused"},
      {"card 4242-4242-4242-4242.", "card 4242********4242."},
      {R"({"number":"4242 4242 4242 4242","cvc":"987","year":1987,"amount":9870})",
       R"({"number":"4242********4242","cvc":"***","year":1987,"amount":9870})"},
      {"cvc 987", "cvc ***"},
      {"4242 4243", "4242 4243"},
      {"4242  4242 4242 4242", "4242  4242 4242 4242"},  // two blanks: not how a number is written
  };
  for (const auto& c : cases) EXPECT_EQ(HideCardDetails(c.in, n, "987"), c.want) << c.in;
  // With no number and no CVC there is nothing to hide, and the text must come back unchanged; an
  // empty search text must not count as a match.
  EXPECT_EQ(HideCardDetails("987", "", ""), "987");
}

TEST(CollectPaymentInfo, RepeatsEachCheckedPromptAndEndsItsLinesFromAPipe) {
  // The first number is refused for its inner blanks; the second passes because blanks around an
  // answer are trimmed. Month and year are checked as a pair, so a refusal asks for both again:
  // 13/2030 fails on the month, 05/2020 on the year, and 05/2030 passes.
  iostreams::TestStreams s(
      "4242 4242 4242 4242\n  4242424242424242  \n"
      "13\n2030\n05\n2020\n05\n2030\n"
      "12\n123\n"
      "Ada Lovelace\n"
      "ada@example\nada@example.com\n");
  auto info = CollectPaymentInfo(s.io, 2026);
  ASSERT_TRUE(info) << info.error();
  // The record holds the full number and the text as typed ("05", not 5); masking applies only to
  // what is printed.
  EXPECT_EQ(info->CardNumber, "4242424242424242");
  EXPECT_EQ(info->ExpMonth, "05");
  EXPECT_EQ(info->ExpYear, "2030");
  EXPECT_EQ(info->CVC, "123");
  EXPECT_EQ(info->Name, "Ada Lovelace");
  EXPECT_EQ(info->Email, "ada@example.com");
  // Nobody presses Enter on a pipe, so the code ends each prompt line itself. An accepted number
  // or CVC is shown masked, and a refused one is not shown at all.
  EXPECT_EQ(s.out.str(),
            "Enter your credit card number: \n"
            "Invalid card number. It must be 13-19 digits long.\n"
            "Enter your credit card number: 4242********4242\n"
            "Enter expiration month (MM): \nEnter expiration year (YYYY): \n"
            "Invalid expiration date. Ensure the month is 1-12 and the year is not in the past.\n"
            "Enter expiration month (MM): \nEnter expiration year (YYYY): \n"
            "Invalid expiration date. Ensure the month is 1-12 and the year is not in the past.\n"
            "Enter expiration month (MM): \nEnter expiration year (YYYY): \n"
            "Enter CVC: \n"
            "Invalid CVC. It must be 3 or 4 digits.\n"
            "Enter CVC: ***\n"
            "Enter name on card: \n"
            "Enter email: \n"
            "Invalid email format. Please enter a valid email address.\n"
            "Enter email: \n"
            "Payment details collected successfully!\n");
}

TEST(CollectPaymentInfo, EndOfInputStopsInsteadOfAskingForever) {
  // The inputs run out at the first prompt, after a refused number, between month and year, before
  // the email and after a refused email. A refused answer normally repeats its prompt, so the end
  // of input has to break that loop.
  for (std::string input : {"", "4242\n", "4242424242424242\n05\n", "4242424242424242\n05\n2030\n123\nAda\n",
                            "4242424242424242\n05\n2030\n123\nAda\nnot-an-email\n"}) {
    iostreams::TestStreams s(input);
    auto info = CollectPaymentInfo(s.io, 2026);
    ASSERT_FALSE(info) << input;
    EXPECT_EQ(info.error(),
              "standard input ended before the payment details were complete; no payment method was added");
  }
}

TEST(PaymentRecords, NumbersKeepTheirTextAndAbsentListsAreEmpty) {
  // exp_month and exp_year arrive as JSON numbers and last4 as a string. The unknown key "extra"
  // is ignored.
  auto methods = ncp::DecodePaymentMethods(
      R"({"payment_methods":[{"id":"pm_1","last4":"4242","brand":"visa","exp_month":5,"exp_year":2030,)"
      R"("name":"Ada","email":"ada@example.com","extra":true}]})");
  ASSERT_TRUE(methods) << methods.error();
  ASSERT_EQ(methods->size(), 1u);
  EXPECT_EQ(Describe(methods->at(0)),
            "{ID:pm_1 Last4:4242 Brand:visa ExpMonth:5 ExpYear:2030 Name:Ada Email:ada@example.com}");
  // An absent list, a null one, an empty one and a bare null all mean "no methods", not an error.
  for (auto empty : {"{}", R"({"payment_methods":null})", R"({"payment_methods":[]})", "null"}) {
    auto none = ncp::DecodePaymentMethods(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // An empty body is an error although null is not. So are a wrong type at the top, for the list,
  // or for a single field: last4 must be a string.
  for (auto bad : {"", "[1]", R"({"payment_methods":{}})", R"({"payment_methods":[{"last4":4242}]})"})
    EXPECT_FALSE(ncp::DecodePaymentMethods(bad)) << bad;
}

}  // namespace
}  // namespace nimbrel::billing
