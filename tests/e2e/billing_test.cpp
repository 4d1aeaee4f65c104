// The `billing` commands as users meet them: the requests they send to a
// recording fake control plane, the prompts and tables they print, the
// messages of every refusal, and card details that never show in the clear.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"
#include "tests/e2e/accounts_support.h"
#include "tests/support/pty.h"

namespace nimbrel::testing::accounts {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kCard = "4242424242424242";
constexpr const char* kCVC = "987";

nlohmann::json Method(std::string name, std::string last4, int month, int year) {
  return {{"id", "pm_" + last4}, {"last4", last4}, {"brand", "visa"},        {"exp_month", month},
          {"exp_year", year},    {"name", name},   {"email", "ada@example.com"}};
}

const std::string kTwoMethodsTable =
    "      NAME     |      EMAIL      | CARD SUFFIX | EXP MONTH | EXP YEAR\n"
    "-----------------------------------------------------------------------\n"
    "  Ada Lovelace | ada@example.com |        4242 |         5 |     2030\n"
    "  Ada Lovelace | ada@example.com |        0005 |        12 |     2031\n";

// Answers of a card form that pass every check.
std::string GoodAnswers() { return std::string(kCard) + "\n05\n2099\n" + kCVC + "\nAda Lovelace\nada@example.com\n"; }

class Billing : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.WriteConfig(LoggedInConfig());
    sb.env["NCP_URL"] = ncp.URL();
  }
  Sandbox sb;
  FakeNCP ncp;
};

TEST_F(Billing, ListPrintsTheTableOrTheHintWhenThereAreNone) {
  ncp.Once("GET", "/api/v1/payment/org/",
           Reply::JSON(200, {{"payment_methods", {Method("Ada Lovelace", "4242", 5, 2030),
                                                  Method("Ada Lovelace", "0005", 12, 2031)}}}));
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, nlohmann::json::object()));
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, {{"payment_methods", nlohmann::json::array()}}));

  RunResult two = sb.Run("billing", "list");
  ASSERT_EQ(two.exitCode, 0) << two;
  EXPECT_EQ(two.out, kTwoMethodsTable);
  EXPECT_EQ(two.err, "");
  for (int i = 0; i < 2; ++i) {
    RunResult none = sb.Run("billing", "list");
    ASSERT_EQ(none.exitCode, 0) << none;
    EXPECT_EQ(none.out,
              "You don't have any payment methods set up.\n"
              "Use 'billing create' to add a payment method.\n");
  }
  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer old-access");
  EXPECT_EQ(reqs[0].Header("X-Request-ID").size(), 11u);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
  ncp.ExpectAllUsed();
}

TEST_F(Billing, ListRefusalsAreErrorLinesAndExitOne) {
  struct Case {
    Reply reply;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {Reply::JSON(403, {{"detail", "no"}}), "ERROR: You are not logged in as an organization admin (req:ID)\n"},
           {Reply::JSON(404, {{"detail", "no"}}),
            "ERROR: You appear to have no organization with billing methods (req:ID)\n"},
           {Reply::Raw(500, ""), "ERROR: Unknown error occurred. Please contact " +
                                     std::string(buildinfo::SupportEmail) + " (req:ID)\n"},
           {Reply::Raw(409, ""),
            "ERROR: Payment failed with status code 409. Please try again or contact support. (req:ID)\n"},
           {Reply::Raw(429, ""), "ERROR: Too many payment attempts. Please wait a moment and try again. (req:ID)\n"},
           {Reply::Raw(200, "<html>"), "ERROR: Error decoding payment methods: invalid JSON at byte 1 (req:ID)\n"},
       }) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("GET", "/api/v1/payment/org/", c.reply);
    RunResult r = sb.Run("billing", "list");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), c.err) << r;
    EXPECT_EQ(r.out, "") << r;
  }
}

TEST_F(Billing, WithoutASessionNothingIsSent) {
  sb.WriteConfig("{}");
  for (const char* verb : {"list", "create"}) {
    RunResult r = sb.RunWithInput(GoodAnswers(), {"billing", verb});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(Normalize(r.err), "ERROR: please log in to run this command: User is not logged in (req:ID)\n");
  }
  EXPECT_THAT(ncp.Requests(), IsEmpty());
}

TEST_F(Billing, CreateFetchesCredentialsOnceThenSendsTheCard) {
  sb.WriteConfig(nlohmann::json{{"access_token", "old-access"}}.dump());
  ncp.Once("GET", "/api/v1/access-key/", Reply::JSON(200, AccessKey()));
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, {{"payment_methods", nlohmann::json::array()}}));
  ncp.Once("POST", "/api/v1/payment/org/", Reply::JSON(200, {{"paymentMethod", Method("Ada Lovelace", "4242", 5, 2099)}}));

  RunOptions o = sb.Options({"billing", "create"});
  o.stdinData = GoodAnswers();
  o.env["LOG_LEVEL"] = "debug";
  RunResult r = sb.Run(o);
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(Normalize(r.out),
              HasSubstr("Enter your credit card number: 4242********4242\n"
                        "Enter expiration month (MM): \nEnter expiration year (YYYY): \n"
                        "Enter CVC: ***\n"
                        "Enter name on card: \nEnter email: \n"
                        "Payment details collected successfully!\n"));
  EXPECT_THAT(Normalize(r.out), HasSubstr("INFO: Payment method created successfully\n"
                                          "DEBUG: Created payment method: {ID:pm_4242 Last4:4242 Brand:visa "
                                          "ExpMonth:5 ExpYear:2099 Name:Ada Lovelace Email:ada@example.com}\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kCard)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(std::string(" ") + kCVC)));

  auto reqs = ncp.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/access-key/");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer old-access");
  EXPECT_EQ(reqs[2].body, std::string(R"({"card_number":")") + kCard +
                              R"(","exp_month":"05","exp_year":"2099","cvc":")" + kCVC +
                              R"(","name":"Ada Lovelace","email":"ada@example.com"})");
  ncp.ExpectAllUsed();
}

TEST_F(Billing, ExistingMethodsAskFirstAndOnlyYesGoesOn) {
  struct Case {
    std::string answer;
    bool goesOn;
  };
  for (const auto& c : std::vector<Case>{{"Y \n", true}, {"y\n", true}, {"n\n", false}, {"yes\n", false},
                                         {"", false}}) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("GET", "/api/v1/payment/org/",
                Reply::JSON(200, {{"payment_methods", {Method("Ada Lovelace", "4242", 5, 2030),
                                                       Method("Ada Lovelace", "0005", 12, 2031)}}}));
    if (c.goesOn)
      server.Once("POST", "/api/v1/payment/org/", Reply::JSON(200, {{"paymentMethod", Method("A", "4242", 5, 2099)}}));
    RunResult r = sb.RunWithInput(c.answer + (c.goesOn ? GoodAnswers() : ""), {"billing", "create"});
    EXPECT_EQ(r.exitCode, 0) << c.answer << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_THAT(r.out, HasSubstr("You already have payment methods set up.\n"
                                 "Here are your existing payment methods:\n" +
                                 kTwoMethodsTable + "Do you want to add a new payment method? (y/n) \n"));
    EXPECT_EQ(r.out.find("Enter your credit card number") != std::string::npos, c.goesOn) << r;
    server.ExpectAllUsed();
  }
}

TEST_F(Billing, EndOfInputDuringTheFormExitsOneWithoutSending) {
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, {{"payment_methods", nlohmann::json::array()}}));
  RunResult r = sb.RunWithInput("4242424242424242\n05\n", {"billing", "create"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err),
            "ERROR: standard input ended before the payment details were complete; no payment method was added "
            "(req:ID)\n");
  EXPECT_EQ(ncp.Requests().size(), 1u);
}

TEST_F(Billing, CreateRefusalsAreTranslatedAndNeverRepeatTheCardNumber) {
  struct Case {
    Reply reply;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {Reply::JSON(400, {{"error", {{"exp_month", {"Enter a month from 1 to 12."}}}}}),
            "ERROR: Payment validation failed: Expiration month: Enter a month from 1 to 12. (req:ID)\n"},
           {Reply::JSON(402, {{"error", {{"message", "declined"}, {"type", "card_error"}, {"code", "card_declined"}}}}),
            "ERROR: Your card was declined. Please try a different payment method or contact your bank. (req:ID)\n"},
           {Reply::JSON(402, {{"error", {{"message", "Card 4242424242424242 is blocked"}, {"code", "blocked"}}}}),
            "ERROR: Payment failed: Card 4242********4242 is blocked (req:ID)\n"},
           {Reply::JSON(400, {{"error", {{"card_number", {"4242424242424242 is not allowed."}}}}}),
            "ERROR: Payment validation failed: Card number: 4242********4242 is not allowed. (req:ID)\n"},
           {Reply::Raw(429, ""), "ERROR: Too many payment attempts. Please wait a moment and try again. (req:ID)\n"},
           {Reply::Raw(200, "nope"), "ERROR: Error decoding response: invalid JSON at byte 2 (req:ID)\n"},
       }) {
    FakeNCP server;
    sb.env["NCP_URL"] = server.URL();
    server.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, nlohmann::json::object()));
    server.Once("POST", "/api/v1/payment/org/", c.reply);
    RunOptions o = sb.Options({"billing", "create"});
    o.stdinData = GoodAnswers();
    o.env["LOG_LEVEL"] = "debug";
    RunResult r = sb.Run(o);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(Normalize(r.err), HasSubstr(c.err)) << r;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kCard))) << r;
    server.ExpectAllUsed();
  }
}

TEST_F(Billing, GroupAloneShowsHelp) {
  RunResult r = sb.Run("billing");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Commands for managing payment methods and billing information"));
  EXPECT_THAT(r.out, HasSubstr("Create a payment method"));
  EXPECT_THAT(r.out, HasSubstr("List payment methods"));
}

// On a terminal the card number and CVC are typed without echo and then shown
// masked; the clear text appears nowhere in what the terminal received, debug
// log lines included.
TEST_F(Billing, OnATerminalTypedCardNumberAndCVCAreNeverShown) {
  ncp.Once("GET", "/api/v1/payment/org/", Reply::JSON(200, {{"payment_methods", nlohmann::json::array()}}));
  ncp.Once("POST", "/api/v1/payment/org/",
           Reply::JSON(402, {{"error", {{"message", "declined"}, {"code", "card_declined"}}}}));
  RunOptions o = sb.Options({"billing", "create"});
  o.env["LOG_LEVEL"] = "debug";
  auto p = PtyProcess::StartNimbrel(o);
  ASSERT_TRUE(p.WaitFor("Enter your credit card number: ")) << p.Output();
  p.Type("4242 4242");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Invalid card number. It must be 13-19 digits long.")) << p.Output();
  ASSERT_TRUE(p.WaitFor("Enter your credit card number: ")) << p.Output();
  p.Type(kCard);
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Enter expiration month (MM): ")) << p.Output();
  p.Type("05\r");
  ASSERT_TRUE(p.WaitFor("Enter expiration year (YYYY): ")) << p.Output();
  p.Type("2099\r");
  ASSERT_TRUE(p.WaitFor("Enter CVC: ")) << p.Output();
  p.Type(kCVC);
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Enter name on card: ")) << p.Output();
  p.Type("Ada Lovelace\r");
  ASSERT_TRUE(p.WaitFor("Enter email: ")) << p.Output();
  p.Type("ada@example.com\r");
  ASSERT_TRUE(p.WaitFor("Your card was declined.")) << p.Output();
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << p.Output();

  const std::string screen = p.Output();
  EXPECT_THAT(screen, Not(HasSubstr(kCard)));
  EXPECT_THAT(screen, Not(HasSubstr("4242 4242")));
  EXPECT_THAT(screen, Not(HasSubstr(std::string(" ") + kCVC)));
  // The prompt's line is rewritten in place with the masked value.
  EXPECT_THAT(screen, HasSubstr("\x1b[1A\x1b[KEnter your credit card number: 4242********4242"));
  EXPECT_THAT(screen, HasSubstr("\x1b[1A\x1b[KEnter CVC: ***"));
  EXPECT_THAT(screen, HasSubstr("Ada Lovelace"));  // ordinary answers are echoed
  EXPECT_NE(ncp.Requests().at(1).body.find(kCard), std::string::npos);  // sent, only to the server
}

}  // namespace
}  // namespace nimbrel::testing::accounts
