// `nimbrel signup`, `nimbrel invite` and `nimbrel cli forgot` end to end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/clicmd/clicmd.h"
#include "pkg/buildinfo/buildinfo.h"
#include "tests/e2e/accounts_support.h"
#include "tests/support/fake_ncp.h"
#include "tests/support/pty.h"
#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace nimbrel::testing {
namespace {

using namespace accounts;
using nlohmann::json;

// Runs the nimbrel binary against canned server replies and checks four things in turn: exit code,
// printed text, the requests the server recorded and the configuration left in the sandbox.
// Answers are mostly piped in as whole lines. Two sign-up tests use a pseudo-terminal instead,
// where each keystroke must wait for its prompt. The password reset tests need no server; a small
// script on PATH takes the place of the browser opener and writes down what it was given.
const std::string kStrong = "Str0ng!pass";

class Signup : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the fake server already has its URL when the
  // sandbox environment is filled in.
  Signup() { sb.env["NCP_URL"] = ncp.URL(); }
  FakeNCP ncp;
  Sandbox sb;
};

// The script walks both ways round the password loop: a weak password asks again, and a wrong
// confirmation goes back to the new password, not just to the confirmation. That is why a strong
// password appears three times as input.
TEST_F(Signup, FourStepsWithThePasswordLoops) {
  ncp.Once("POST", "/api/v1/signup/", Reply::JSON(200, {{"message", "ok"}}));
  // Padding and capitals are deliberate: the name must arrive trimmed and the address trimmed and
  // in lower case. The wrong confirmation differs from the password only in the case of its last
  // letter, so a comparison that ignores case would fail here.
  const std::string input =
      "  Ada Lovelace \n Ada@Example.COM \n"
      "abc\n"                        // weak
      + kStrong + "\nStr0ng!pasS\n"  // strong, then a different confirmation
      + kStrong + "\n" + kStrong +
      "\n"
      "Analytical Engines, Ltd.\n";
  RunResult r = sb.RunWithInput(input, {"signup"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // With piped input the verdict is a further line below the prompt instead of replacing it. "abc"
  // breaks four rules; the lowercase rule is met, so no line is expected for it.
  EXPECT_EQ(
      Normalize(r.out),
      "1. Personal Information\n"
      "Enter your name: \nEnter your email: \n"
      "\n2. Password\n"
      "Create a password. Use Uppercase, Lowercase, Numbers, and Special Characters\n"
      "New Password: \n"
      "New Password: Weak/Insecure\n"
      "Password must be at least 8 characters long.\n"
      "Password must contain at least one uppercase letter.\n"
      "Password must contain at least one digit.\n"
      "Password must contain at least one special character.\n"
      "New Password: \n"
      "New Password: Strong/Secure\n"
      "Type the password again: \n"
      "Type the password again: Passwords do not match\n"
      "New Password: \n"
      "New Password: Strong/Secure\n"
      "Type the password again: \n"
      "Type the password again: Matching Passwords Entered\n"
      "\n3. Organization\n"
      "Your organization is likely the name of your company or team within the company.\n"
      "If your company/team is already set up, you should instead ask your Nimbrel admninistrator for an "
      "invite.\n"
      "Organization name must be 32 or fewer characters, letters, numbers, and a few punctuation marks.\n"
      "Enter your organization: \n"
      "\n4. Finalizing your Signup\n"
      "INFO: Signup Initiated. Check your email to validate it and complete the signup process.\n");
  EXPECT_EQ(r.err, "");
  ncp.ExpectAllUsed();
  const auto req = ncp.Requests().at(0);
  // The body is compared as text. nlohmann::json keeps object keys sorted, so dump() gives a fixed
  // key order and no spaces, and an extra or missing field fails the test.
  EXPECT_EQ(req.body, json({{"email", "ada@example.com"},
                            {"name", "Ada Lovelace"},
                            {"organization", "Analytical Engines, Ltd."},
                            {"password", kStrong},
                            {"passwordConfirmation", kStrong}})
                          .dump());
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
  // Parsing first makes the file's layout irrelevant, while comparing the whole object proves that
  // the password was not stored beside the three defaults.
  json cfg = json::parse(sb.ReadConfig());
  EXPECT_EQ(cfg, json({{"default_cust_email", "ada@example.com"},
                       {"default_cust_name", "Ada Lovelace"},
                       {"default_cust_organization", "Analytical Engines, Ltd."}}));
}

// Debug logging is on so that the refused request is traced with its status and body. The trace
// goes to standard output, the error to standard error.
TEST_F(Signup, RefusedByTheServerStoresNothing) {
  ncp.Once("POST", "/api/v1/signup/", Reply::JSON(400, {{"detail", "exists"}}));
  sb.env["LOG_LEVEL"] = "DEBUG";
  RunResult r = sb.RunWithInput("Ada\nada@example.com\n" + kStrong + "\n" + kStrong + "\nAcme\n", {"signup"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err),
            "ERROR: Back-end Signup Initiation Failure. Please contact your Nimbrel technical support team. "
            "Reference your email address. (req:ID)\n");
  EXPECT_NE(Normalize(r.out).find("DEBUG: Failure on " + ncp.URL() +
                                  "/api/v1/signup/ 400 {\"detail\":\"exists\"}\n"),
            std::string::npos)
      << r;
  // Checked with debug output enabled, when request details are most likely to be printed.
  EXPECT_EQ(r.out.find(kStrong), std::string::npos);
  EXPECT_EQ(sb.ReadConfig(), "{}");
}

// Three runs, each failing one step later than the one before. No reply is stubbed, and the last
// check covers all three: nothing may be sent until every answer is in.
TEST_F(Signup, StopsOnABadAddressOrTheEndOfInput) {
  RunResult r = sb.RunWithInput("Ada\nnot-an-address\n", {"signup"});
  EXPECT_EQ(r.exitCode, 1) << r;
  // A bad address ends the command at once, unlike a weak password, which is asked for again.
  EXPECT_EQ(Normalize(r.err), "ERROR: Email validation failed: email is not valid (req:ID)\n");

  // "weak" is rejected and the prompt returns, so it is the second read that meets the end of
  // input.
  r = sb.RunWithInput("Ada\nada@example.com\nweak\n", {"signup"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Error reading password: end of input (req:ID)\n");

  // The password is accepted this time and the input runs out at the confirmation, which has its
  // own error text.
  r = sb.RunWithInput("Ada\nada@example.com\n" + kStrong + "\n", {"signup"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Error reading confirmation password: end of input (req:ID)\n");
  EXPECT_TRUE(ncp.Requests().empty());
}

// Each answer is typed only after its prompt has been seen, so no key arrives before the program
// is ready to read it.
TEST_F(Signup, OnATerminal) {
  ncp.Once("POST", "/api/v1/signup/", Reply::JSON(200, json::object()));
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"signup"}), {24, 120});
  ASSERT_TRUE(p.WaitFor("Enter your name")) << p.PlainOutput();
  p.Type("Ada Lovelace");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("Enter your email")) << p.PlainOutput();
  p.Type("ada@example.com");
  p.Press(Key::Enter);
  ASSERT_TRUE(p.WaitFor("New Password: ")) << p.PlainOutput();
  // "weakpass" has exactly 8 characters, so it passes the length rule and fails for lacking an
  // uppercase letter, a digit and a special character. The "\r" is what the Enter key sends.
  p.Type("weakpass\r");
  ASSERT_TRUE(p.WaitFor("New Password: Weak/Insecure")) << p.PlainOutput();
  // This is the prompt shown again after the verdict, not the first one.
  ASSERT_TRUE(p.WaitFor("New Password: ")) << p.PlainOutput();
  p.Type(kStrong + "\r");
  ASSERT_TRUE(p.WaitFor("Type the password again: ")) << p.PlainOutput();
  p.Type(kStrong + "\r");
  ASSERT_TRUE(p.WaitFor("Matching Passwords Entered")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitFor("Enter your organization")) << p.PlainOutput();
  // Both sides of the limit are tried: 33 characters are refused, then 32 are accepted.
  p.Type(std::string(33, 'a'));
  p.Press(Key::Enter);
  ASSERT_TRUE(
      p.WaitFor("Invalid input. 32 or fewer characters, letters, numbers, dashes, quotes, dots, and commas "
                "only, please!"))
      << p.PlainOutput();
  // The refused text must be gone by now; if it stayed in the field, the request checked at the
  // end would not hold exactly 32 letters.
  p.Type(std::string(32, 'a'));
  p.Press(Key::Enter);
  RunResult r = p.Wait();
  ASSERT_EQ(r.exitCode, 0) << r;
  const std::string shown = StripAnsi(r.out);
  // The verdicts replace the prompt's line: cursor up, erase, rewrite.
  EXPECT_NE(r.out.find("\x1b[1A\x1b[KNew Password: Weak/Insecure"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Name: Ada Lovelace"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Organization: " + std::string(32, 'a')), std::string::npos) << shown;
  // The raw output is searched, so neither password may have been echoed even for a moment before
  // a redraw.
  EXPECT_EQ(r.out.find(kStrong), std::string::npos) << shown;
  EXPECT_EQ(r.out.find("weakpass"), std::string::npos) << shown;
  EXPECT_EQ(json::parse(ncp.Requests().at(0).body)["organization"], std::string(32, 'a'));
}

// The name has already been accepted when Esc is pressed, yet it must not be saved: cancelling any
// field drops the whole sign-up.
TEST_F(Signup, EscInTheSecondFieldCancels) {
  PtyProcess p = PtyProcess::StartNimbrel(sb.Options({"signup"}));
  ASSERT_TRUE(p.WaitFor("Enter your name")) << p.PlainOutput();
  p.Type("Ada\r");
  ASSERT_TRUE(p.WaitFor("Enter your email")) << p.PlainOutput();
  p.Type("ada@exa");
  p.Press(Key::Esc);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_TRUE(StripAnsi(r.out).ends_with("\r\n\r\nOperation cancelled.\r\n")) << StripAnsi(r.out);
  EXPECT_TRUE(ncp.Requests().empty());
  EXPECT_EQ(sb.ReadConfig(), "{}");
}

// Borrows the server and sandbox of the sign-up fixture and adds the reply and output that a
// successful invitation shares between tests.
class Invite : public Signup {
 protected:
  void StubInvite(const std::string& email) {
    ncp.Once("POST", "/api/v1/invite/",
             Reply::JSON(200, {{"user", {{"email", email}}}, {"message", "Invitation created"}}));
  }
  // The first line is the message text of the stubbed reply, so the two must be changed together.
  std::string SuccessLines(const std::string& email) const {
    return "INFO: Invitation created\nINFO: Invitation sent successfully to " + email +
           ". They should see an email titled 'Welcome to Nimbrel' from '" +
           std::string(buildinfo::NoReplyEmail) + "'\n";
  }
};

// Answers are supplied but standard output stays empty, which shows that the session is checked
// before the first prompt.
TEST_F(Invite, WithoutASessionAsksNothing) {
  RunResult r = sb.RunWithInput("Bob\nbob@example.com\n", {"invite"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Please log in to invite users (req:ID)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(ncp.Requests().empty());
}

// The stored configuration has an access token and nothing else. The server answers 401 to the
// access key request, and the user gets the same login error as with no session.
TEST_F(Invite, ExpiredCredentialsAreRefreshedFirst) {
  sb.WriteConfig(json{{"access_token", "acc"}}.dump());
  ncp.Once("GET", "/api/v1/access-key/", Reply::JSON(401, json::object()));
  RunResult r = sb.Run("invite", "--name", "Bob", "bob@example.com");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Please log in to invite users (req:ID)\n");
  ncp.ExpectAllUsed();
}

// In the first case the flag wins over carol's address; in the second the first argument wins and
// dave's is ignored. The output must be the success lines alone, so no prompt may appear.
TEST_F(Invite, FlagBeatsArgumentAndArgumentBeatsPrompt) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{
           {{"invite", "--name", "Bob", "--email", "Bob@Example.com", "carol@example.com"},
            "bob@example.com"},
           {{"invite", "--name", "Bob", "Carol@Example.com", "dave@example.com"}, "carol@example.com"},
       }) {
    // A new server for each case means that request 0 belongs to that case; NCP_URL is pointed
    // away from the fixture's server to match.
    FakeNCP server;
    server.Once("POST", "/api/v1/invite/",
                Reply::JSON(200, {{"user", {{"email", c.sent}}}, {"message", "Invitation created"}}));
    sb.env["NCP_URL"] = server.URL();
    sb.WriteConfig(LoggedInConfig());
    RunResult r = sb.Run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(Normalize(r.out), SuccessLines(c.sent));
    server.ExpectAllUsed();
    const auto req = server.Requests().at(0);
    EXPECT_EQ(req.body, json({{"email", c.sent}, {"name", "Bob"}}).dump());
    // The expected token is the one LoggedInConfig() puts in the configuration.
    EXPECT_EQ(req.Header("Authorization"), "Bearer old-access");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("X-Request-ID").size(), 11u);
  }
}

TEST_F(Invite, AsksForWhatIsMissing) {
  sb.WriteConfig(LoggedInConfig());
  StubInvite("erin@example.com");
  RunResult r = sb.RunWithInput("Erin Example\n Erin@Example.com \n", {"invite"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Normalize(r.out), "Invitee Name: \nInvitee Email: \n" + SuccessLines("erin@example.com"));
  EXPECT_EQ(ncp.Requests().at(0).body,
            json({{"email", "erin@example.com"}, {"name", "Erin Example"}}).dump());
}

// The address is known from the flag at the start, but it is judged only after the missing name
// has been asked for.
TEST_F(Invite, InvalidAddressIsReportedAfterTheName) {
  sb.WriteConfig(LoggedInConfig());
  RunResult r = sb.RunWithInput("Bob\n", {"invite", "--email", "bob@example"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.out), "Invitee Name: \n");
  EXPECT_EQ(Normalize(r.err), "ERROR: Invalid email address: email is not valid (req:ID)\n");
  EXPECT_TRUE(ncp.Requests().empty());
}

// The body is not JSON, so it has to be shown as it came, on a second error line after the status.
TEST_F(Invite, RefusedByTheServer) {
  sb.WriteConfig(LoggedInConfig());
  ncp.Once("POST", "/api/v1/invite/", Reply::Raw(403, "not an admin"));
  RunResult r = sb.Run("invite", "--name", "Bob", "bob@example.com");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err),
            "ERROR: Failed to invite user. Status code: 403 (req:ID)\nERROR: Error: not an admin (req:ID)\n");
}

class Forgot : public ::testing::Test {
 protected:
  // A stand-in for the platform's URL opener that records its arguments.
  Forgot() {
    // ofstream does not create missing directories, so this must come before the script is
    // written.
    std::filesystem::create_directories(sb.root() / "bin");
    // The script prints the argument count and then one argument per line. It writes to a
    // temporary name and renames it, so a reader that finds the record finds it complete. The
    // unnamed stream closes at the end of this statement, before the script can be run.
    std::ofstream(opener()) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record().string() +
                                   ".tmp\"\n"
                                   "mv \"" +
                                   record().string() + ".tmp\" \"" + record().string() + "\"\n";
    // A newly written file has no execute permission, and without it the script could not be
    // launched.
    std::filesystem::permissions(opener(), std::filesystem::perms::owner_all);
    // The stub's directory comes first so that it hides a real xdg-open; the system directories
    // remain because the script needs mv.
    sb.env["PATH"] = (sb.root() / "bin").string() + ":/usr/bin:/bin";
  }
  std::filesystem::path opener() const { return sb.root() / "bin" / "xdg-open"; }
  std::filesystem::path record() const { return sb.root() / "opened"; }
  // Polls because the opener may still be running when nimbrel has exited. If no record appears
  // within five seconds, the result is an empty string and the caller's comparison fails.
  std::string Recorded() const {
    WaitUntil([&] { return std::filesystem::exists(record()); }, std::chrono::seconds(5));
    std::ifstream in(record());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Sandbox sb;
};

TEST_F(Forgot, ShowsTheURLBeforeWaitingThenOpensIt) {
  const std::string url = clicmd::passwordResetURL();
  Process p = sb.Start({"cli", "forgot"});
  ASSERT_TRUE(p.WaitForOutput("Press Enter to continue...")) << p.Out() << p.Err();
  EXPECT_EQ(Normalize(p.Out()),
            "INFO: We will open a Login page on Auth0. Logging in from there will not do anything.\n"
            "INFO: There is a \"Don't remember your password?\" link to reset your forgotten password.\n"
            "INFO: Press Enter to open the password reset URL, which is:\n"
            "INFO: " +
                url +
                "\n"
                "Press Enter to continue...");
  // Gives an opener started too early time to leave its record; checked at once, the absence would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(record())) << "opened before Enter";
  p.WriteStdin("\n");
  RunResult r = p.Wait();
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(Normalize(r.out).ends_with(
      "Press Enter to continue...\nINFO: Password page opened in your default browser.\n"))
      << r;
  EXPECT_EQ(Recorded(), "1\n" + url + "\n");  // one argument: the URL, untouched by any shell
}

// PATH is cut down to the now empty directory, otherwise an xdg-open installed in /usr/bin could
// be found and started.
TEST_F(Forgot, NoOpenerLeavesTheURLToOpenByHand) {
  std::filesystem::remove(opener());
  sb.env["PATH"] = (sb.root() / "bin").string();
  RunResult r = sb.RunWithInput("\n", {"cli", "forgot"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Failed to open browser page automatically. Please manually open: " +
                                  clicmd::passwordResetURL() + "\n");
}

// A bare `cli` succeeds and lists its subcommands, so no opener stub is needed here.
TEST(CliGroup, ListsForgot) {
  Sandbox sb;
  RunResult r = sb.Run("cli");
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("Reset forgotten password via web browser"), std::string::npos) << r;
}

}  // namespace
}  // namespace nimbrel::testing
