// `--json` and `--jq` as users meet them: the real binary, a temporary HOME
// and a recording fake control plane. Every command's document is parsed and
// its fields are held to the tables of docs/json.md; secrets stay masked;
// standard output holds the document alone; --jq filters it as `jq -r` would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_ncp.h"
#include "tests/support/logtext.h"
#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A file that cannot be opened gives an empty string, not an error. Callers notice because they
// compare the result with something that is not empty: the list of tested commands, or at least
// five table lines.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::filesystem::path(NIMBREL_SOURCE_DIR) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields docs/json.md lists for each command: the first cell of every
// table row under a heading "## `nimbrel <command> --json`".
std::map<std::string, std::set<std::string>> documentedFields() {
  std::map<std::string, std::set<std::string>> fields;
  std::istringstream doc(readSource("docs/json.md"));
  std::string line, command;
  while (std::getline(doc, line)) {
    if (line.starts_with("## ")) {
      // Any second-level heading closes the section before it, so table rows under a heading that
      // names no command are not counted for the previous command.
      command.clear();
      const std::string prefix = "## `nimbrel ", suffix = " --json`";
      // With both ends cut off, "## `nimbrel job list --json`" gives "job list", the form used for
      // the names in kCommands.
      if (line.starts_with(prefix) && line.ends_with(suffix))
        command = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
      continue;
    }
    // Only rows whose first cell opens with a backtick count, which leaves out the table's header
    // and separator rows.
    if (command.empty() || !line.starts_with("| `")) continue;
    // In "| `id` | ..." the name starts at index 3 and the next backtick is at 5, so two
    // characters are taken: "id".
    std::string cell = line.substr(3, line.find('`', 3) - 3);
    fields[command].insert(cell);
  }
  return fields;
}

// The keys of a document as docs/json.md names them: an array's elements are
// its records (each must have the same keys), nested arrays of objects give
// "name[].key".
void collectKeys(const json& value, const std::string& prefix, std::set<std::string>& keys) {
  if (value.is_array()) {
    // Unset means that no element has been seen yet, which an empty set could not tell from a
    // first element without keys.
    std::optional<std::set<std::string>> first;
    for (const auto& element : value) {
      // Each element gets a set of its own. Gathering them straight into `keys` would hide a field
      // that only some records have.
      std::set<std::string> own;
      collectKeys(element, prefix, own);
      if (first) {
        EXPECT_EQ(own, *first) << "every record of " << (prefix.empty() ? "the array" : prefix) << " has the same fields";
      } else {
        first = own;
      }
    }
    // The first record stands for all of them, since any that differs has already failed the check
    // above. An empty array adds nothing.
    if (first) keys.insert(first->begin(), first->end());
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    keys.insert(prefix + key);
    // The first element decides whether the array holds records. For `{"clusters":[{"id":7}]}` the
    // keys are "clusters" and "clusters[].id". An empty array gives only its own name, so the
    // fixture must fill every array whose record fields are documented. An object that is a direct
    // member is not entered either.
    if (member.is_array() && !member.empty() && member.front().is_object()) collectKeys(member, prefix + key + "[].", keys);
  }
}

// The document on standard output: exactly one JSON text and a newline.
json document(const RunResult& r) {
  EXPECT_TRUE(r.out.ends_with("\n")) << r;
  // The first newline must also be the last character. With no output at all both sides are the
  // largest size_t and agree, so it is the check above that catches empty output.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r;
  // Without exceptions a bad text gives a discarded value, so the failure is reported together
  // with the run's output. These checks are not fatal: the caller still gets that value back.
  json parsed = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(parsed.is_discarded()) << "standard output is not one JSON document: " << r;
  return parsed;
}

// The records differ on purpose in how the server writes things: a time with a fraction and no
// zone, one with an offset, one with a space for the T, one unreadable; a cluster id as a number,
// absent, and as a string. The tests below pin what each becomes, so changing a value here changes
// several expectations.
json jobs() {
  return json::array({
      {{"id", 101}, {"status", "COMPLETED"}, {"created_at", "2025-01-02T10:00:00.123456"},
       {"completed_at", "2025-01-02T12:05:00+02:00"}, {"region", "us-west-2"}, {"cluster_name", "gpu-a"},
       {"cluster_id", 7}},
      {{"id", 102}, {"status", "RUNNING"}, {"created_at", "2025-01-03T08:00:00Z"}, {"completed_at", nullptr},
       {"region", "eu-west-1"}, {"cluster_name", "tab\there"}},
      {{"id", 103}, {"status", "FAILED"}, {"created_at", "2025-01-03 09:30:00"}, {"completed_at", "not a time"},
       {"region", "us-east-1"}, {"cluster_name", "cpu-b"}, {"cluster_id", "8"}},
  });
}

// The second cluster has an id written as a floating-point number, a node count given as a string,
// a null short name and no deleted_at. The first carries a setup script with a token, used to tell
// our document from the server's own.
json clusters() {
  return json::array({
      {{"id", 7}, {"name", "gpu-a"}, {"short_name", "ga"}, {"status", "READY"}, {"cloud", "aws"},
       {"instance_type", "g5.xlarge"}, {"num_nodes", 2}, {"region", "us-west-2"},
       {"created_at", "2025-01-02T10:00:00Z"}, {"deleted_at", nullptr}, {"setup", "export TOKEN=s3cr3t"}},
      {{"id", 1234567.0}, {"name", "cpu-b"}, {"short_name", nullptr}, {"status", "INUSE"}, {"cloud", "azure"},
       {"instance_type", "D4s"}, {"num_nodes", "3"}, {"region", "westeurope"}, {"created_at", "2025-01-03T08:00:00Z"}},
  });
}

// GoogleTest builds a new fixture for each test, so a test may change `sb.env` or point NCP_URL at
// another fake without affecting the rest. The replies in SetUp are registered with Always, so a
// test can run as many commands as it needs.
class JsonOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A session, and cloud credentials that billing takes as they are.
    sb.WriteConfig(json{{"access_token", SessionToken()},
                        {"refresh_token", "refresh"},
                        {"aws_access_key_id", "ASIAX"},
                        {"aws_secret_access_key", "cloud-secret"},
                        {"aws_session_token", "session"},
                        {"expiration", "2099-01-01T00:00:00Z"}}
                       .dump());
    sb.env["NCP_URL"] = ncp.URL();
    // Both base URLs lead to one fake, so its request records cover the traffic to either.
    sb.env["AIML_URL"] = ncp.URL();
    ncp.Always("GET", "/api/v1/users/jobs/", Reply::JSON(200, jobs()));
    ncp.Always("GET", "/api/v1/users/clusters/", Reply::JSON(200, clusters()));
    ncp.Always("GET", "/api/v1/store/",
               Reply::JSON(200, {{"stores",
                                  {{{"name", "data"}, {"url", "s3://bucket/data"}, {"aws_access_key_id", "AKIAEXAMPLE"},
                                    // A server that wrongly echoes a secret: it must not reach the output.
                                    {"aws_secret_access_key", "wJalrXUtnFEMI"}, {"is_global", true}},
                                   {{"name", "blob"}, {"url", "https://acct.blob.core.windows.net/c"},
                                    {"azure_client_id", "client-1"}, {"azure_tenant_id", "tenant-1"},
                                    {"azure_client_secret", "azure-pass"}},
                                   {{"name", "bare"}, {"url", "s3://open"}}}}}));
    ncp.Always("GET", "/api/v1/payment/org/",
               Reply::JSON(200, {{"payment_methods",
                                  {{{"id", "pm_1"}, {"last4", "0005"}, {"brand", "visa"}, {"exp_month", 5},
                                    {"exp_year", 2030}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"},
                                    {"number", "4000056655665556"}}}}}));
    ncp.Always("GET", "/api/v1/user/profile/",
               Reply::JSON(200, {{"name", "Ada Lovelace"}, {"email", "ada@example.com"},
                                 {"organization", {{"name", "ACM-Analytical Engines"}}}}));
    // Job 12's outputs on an S3 endpoint of the fake: one object arrives, one
    // is cut short, one name would leave the destination, one is a folder.
    ncp.Always("GET", "/api/v1/users/jobs/12/",
               Reply::JSON(200, {{"id", 12}, {"cloud", "AWS"}, {"cluster_name", "outs"}, {"s3_endpoint", ncp.URL() + "/s3"}}));
    // The bucket's region and its listing are asked for on the same path, and only the query tells
    // them apart, hence a handler instead of a fixed reply.
    ncp.Handle("GET", "/s3/outs/", [](const RecordedRequest& r) {
      if (r.query == "location=")
        return Reply::Raw(200, "<LocationConstraint>eu-central-1</LocationConstraint>", "application/xml");
      return Reply::Raw(200,
                        "<ListBucketResult><IsTruncated>false</IsTruncated>"
                        "<Contents><Key>12/model.bin</Key><Size>5</Size></Contents>"
                        "<Contents><Key>12/cut.bin</Key><Size>10</Size></Contents>"
                        "<Contents><Key>12/../../escaped.txt</Key><Size>1</Size></Contents>"
                        "<Contents><Key>12/logs/</Key><Size>0</Size></Contents></ListBucketResult>",
                        "application/xml");
    });
    ncp.Always("GET", "/s3/outs/12/model.bin", Reply::Raw(200, "hello", "binary/octet-stream"));
    // The listing announces 10 bytes for this object and the body has 3, which is what makes the
    // download count as failed. model.bin matches its announced 5.
    ncp.Always("GET", "/s3/outs/12/cut.bin", Reply::Raw(200, "abc", "binary/octet-stream"));
    // A workdir for the dry run, with a rule that leaves something out.
    sb.WriteFile("train.py", "print('training')\n");
    sb.WriteFile("src/model.py", "import torch\n");
    // The ignored file has a known size because the dry run reports how many bytes each rule left
    // out.
    sb.WriteFile("data/big.bin", std::string(4096, 'x'));
    sb.WriteFile(".nimbrelignore", "data/\n");
    ncp.Always("GET", "/api/docs/", Reply::Raw(200, "docs"));
    ncp.Always("GET", "/api/health/", Reply::Raw(200, "ok"));
  }

  Sandbox sb;
  FakeNCP ncp;
};

// The commands with --json, as docs/json.md names them, and their arguments.
struct JsonCommand {
  // This must equal the command as it stands in the heading of docs/json.md; it is compared with
  // the keys of documentedFields(). It is separate from `args`, which also carry the job id or the
  // command to run.
  std::string name;
  std::vector<std::string> args;
  // The status expected even though a document is printed; entries that leave it out expect 0.
  int exitCode = 0;
};
// A command that gains --json needs both an entry here and a section in the docs: the field test
// compares the two sets of names and fails if either is missing.
const std::vector<JsonCommand> kCommands = {
    {"cluster list", {"cluster", "list", "--json"}},
    {"job list", {"job", "list", "--json"}},
    {"store list", {"store", "list", "--json"}},
    {"billing list", {"billing", "list", "--json"}},
    {"status", {"status", "--json"}},
    {"cli info", {"cli", "info", "--json"}},
    {"cli doctor", {"cli", "doctor", "--json"}},
    {"run --dry-run", {"run", "--dry-run", "--json", "python3", "train.py"}},
    // One object cut short and one name refused: the document, then status 1.
    {"job download", {"job", "download", "12", "--json"}, 1},
};

TEST_F(JsonOutput, EveryDocumentHasExactlyTheFieldsDocumented) {
  auto documented = documentedFields();
  std::set<std::string> sections;
  for (const auto& [name, fields] : documented) sections.insert(name);
  std::set<std::string> tested;
  for (const auto& c : kCommands) tested.insert(c.name);
  // Comparing whole sets catches both a documented command that is not run here and a tested one
  // without a section.
  EXPECT_EQ(sections, tested) << "docs/json.md has a section for each command with --json";

  for (const auto& [name, args, exitCode] : kCommands) {
    SCOPED_TRACE(name);
    RunResult r = sb.Run(args);
    ASSERT_EQ(r.exitCode, exitCode) << r;
    json doc = document(r);
    // An empty array would yield no keys to compare, so it is refused first with the run's output
    // shown.
    ASSERT_FALSE(doc.empty()) << r;
    std::set<std::string> keys;
    collectKeys(doc, "", keys);
    // Equality works both ways: an undocumented field fails just as a documented one that is
    // absent does. Subscripting gives an empty set for an unknown name, which then shows up as a
    // mismatch.
    EXPECT_EQ(keys, documented[name]);
  }
  EXPECT_TRUE(ncp.Unmatched().empty());
}

TEST_F(JsonOutput, DownloadSaysWhatBecameOfEachListedName) {
  RunResult r = sb.Run("job", "download", "12", "--json");
  EXPECT_EQ(r.exitCode, 1) << r;
  json doc = document(r);
  EXPECT_EQ(doc["job_id"], 12);
  EXPECT_EQ(doc["directory"], "nimbrel_output/12");
  // The whole record is compared, so `reason` has to be present and null for an object that
  // arrived.
  EXPECT_EQ(doc["fetched"], json::parse(R"([{"name":"12/model.bin","path":"nimbrel_output/12/model.bin","bytes":5,"reason":null}])"));
  ASSERT_EQ(doc["failed"].size(), 1u) << doc;
  EXPECT_EQ(doc["failed"][0]["name"], "12/cut.bin");
  ASSERT_EQ(doc["refused"].size(), 1u) << doc;
  // Placed under nimbrel_output, the two ".." steps cancel "12" and "nimbrel_output" and the file
  // would land in the working directory itself.
  EXPECT_EQ(doc["refused"][0]["name"], "12/../../escaped.txt");
  EXPECT_THAT(doc["refused"][0]["reason"].get<std::string>(), HasSubstr("outside the destination"));
  ASSERT_EQ(doc["skipped"].size(), 1u) << doc;
  EXPECT_EQ(doc["skipped"][0]["name"], "12/logs/");
  // The failed and refused names do not undo the good one: its file stays on disk although the
  // command ends with status 1.
  EXPECT_EQ(sb.ReadFile("work/nimbrel_output/12/model.bin"), "hello");
  // The failures are still said on standard error.
  EXPECT_THAT(r.err, HasSubstr("12/cut.bin"));
}

TEST_F(JsonOutput, DryRunDescribesTheUploadWithoutSendingIt) {
  RunResult r = sb.Run("run", "--dry-run", "--json", "python3", "train.py");
  ASSERT_EQ(r.exitCode, 0) << r;
  json doc = document(r);
  EXPECT_EQ(doc["files"], 3) << doc;  // train.py, src/model.py and .nimbrelignore
  EXPECT_EQ(doc["ignore_file"], true);
  ASSERT_EQ(doc["rules"].size(), 1u) << doc;
  // The rule's own line number in the ignore file comes first; the totals are the one directory
  // data/ and the one file in it, with its 4096 bytes.
  EXPECT_EQ(doc["rules"][0], json::parse(R"({"line":1,"rule":"data/","negated":false,"files":1,"directories":1,"bytes":4096})"));
  // Our options stand before `python3`, where the user's command begins. The largest file is
  // train.py with 18 bytes, against 13 for src/model.py and 6 for .nimbrelignore.
  RunResult jq = sb.Run("run", "--dry-run", "--json", "--jq", ".largest_files[0].path", "python3", "train.py");
  EXPECT_EQ(jq.out, "train.py\n") << jq;
  // Other requests are allowed in a dry run; only the one that would submit the job is ruled out.
  for (const auto& req : ncp.Requests()) EXPECT_NE(req.path, "/api/v1/run/");
}

TEST_F(JsonOutput, JobsHaveUTCTimesNullsAndIntegerIds) {
  // The records have fixed dates in January 2025 and all three are expected whatever day the test
  // runs, so the client must not drop jobs by date after the server has answered.
  RunResult r = sb.Run("job", "list", "--json", "--since", "30d");
  ASSERT_EQ(r.exitCode, 0) << r;
  json doc = document(r);
  ASSERT_EQ(doc.size(), 3u);
  // The fraction of created_at is cut off, and 12:05:00+02:00 becomes 10:05:00Z.
  EXPECT_EQ(doc[0], json::parse(R"({"id":101,"status":"COMPLETED","region":"us-west-2","cluster_name":"gpu-a",
      "cluster_id":7,"created_at":"2025-01-02T10:00:00Z","completed_at":"2025-01-02T10:05:00Z"})"));
  EXPECT_EQ(doc[1]["completed_at"], nullptr) << "still running";
  EXPECT_EQ(doc[1]["cluster_id"], nullptr) << "absent";
  EXPECT_EQ(doc[1]["cluster_name"], "tab\there") << "the JSON encoding is the escaping";
  EXPECT_THAT(r.out, HasSubstr(R"("tab\there")"));
  EXPECT_EQ(doc[2]["created_at"], "2025-01-03T09:30:00Z") << "a zone-less server time is UTC";
  EXPECT_EQ(doc[2]["completed_at"], nullptr) << "unreadable";
  EXPECT_EQ(doc[2]["cluster_id"], 8) << "the same id type whatever the server sent";

  // The filters apply to the document as to the table.
  RunResult failed = sb.Run("job", "list", "--json", "--status", "failed");
  ASSERT_EQ(failed.exitCode, 0) << failed;
  // The status is given in lower case and still matches "FAILED". The record must equal the one in
  // the unfiltered document, so filtering may not change how it is written.
  EXPECT_EQ(document(failed), json::array({doc[2]}));
}

TEST_F(JsonOutput, SecretsAppearOnlyAsTheScreenMasksThem) {
  RunResult stores = sb.Run("store", "list", "--json");
  ASSERT_EQ(stores.exitCode, 0) << stores;
  json doc = document(stores);
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["aws_access_key_id"], "AKIAEXAMPLE");
  // The mask and null mean different things to a reader: the mask says that a secret is set, null
  // that the store has none of that kind.
  EXPECT_EQ(doc[0]["aws_secret_access_key"], "********");
  EXPECT_EQ(doc[0]["azure_client_secret"], nullptr);
  EXPECT_EQ(doc[0]["global"], true);
  EXPECT_EQ(doc[1]["azure_client_id"], "client-1");
  EXPECT_EQ(doc[1]["azure_client_secret"], "********");
  EXPECT_EQ(doc[1]["azure_tenant_id"], "tenant-1");
  EXPECT_EQ(doc[1]["aws_secret_access_key"], nullptr);
  EXPECT_EQ(doc[2]["aws_secret_access_key"], nullptr) << "no credentials, nothing masked";
  EXPECT_EQ(doc[2]["global"], false);
  // Two of these come from the server's reply and the third from the saved configuration, so
  // neither source may leak. Standard error is searched as well as the document.
  for (const char* secret : {"wJalrXUtnFEMI", "azure-pass", "cloud-secret"}) {
    EXPECT_THAT(stores.out + stores.err, Not(HasSubstr(secret)));
  }

  RunResult cards = sb.Run("billing", "list", "--json");
  ASSERT_EQ(cards.exitCode, 0) << cards;
  // The reply also has the full card number. Comparing the whole record shows that only the listed
  // fields pass, not whatever the server sends.
  EXPECT_EQ(document(cards), json::parse(R"([{"id":"pm_1","brand":"visa","last4":"0005","exp_month":5,
      "exp_year":2030,"name":"Ada Lovelace","email":"ada@example.com"}])"));
  EXPECT_THAT(cards.out + cards.err, Not(HasSubstr("4000056655665556")));

  RunResult listed = sb.Run("cluster", "list", "--json");
  ASSERT_EQ(listed.exitCode, 0) << listed;
  EXPECT_THAT(listed.out, Not(HasSubstr("s3cr3t"))) << "the setup script is not part of the record";
}

TEST_F(JsonOutput, ClusterListJsonIsOurDocumentWhileOutputJsonStaysTheServers) {
  RunResult ours = sb.Run("cluster", "list", "--json");
  ASSERT_EQ(ours.exitCode, 0) << ours;
  json doc = document(ours);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["id"], 7);
  // Parsed JSON compares 1234567 and 1234567.0 as equal, so this pins the value; the string "3"
  // below would not equal 3 unless it had been converted.
  EXPECT_EQ(doc[1]["id"], 1234567) << "a whole number, not 1.234567e+06";
  EXPECT_EQ(doc[1]["num_nodes"], 3);
  EXPECT_EQ(doc[1]["short_name"], nullptr);
  EXPECT_EQ(doc[1]["deleted_at"], nullptr) << "absent member";
  EXPECT_EQ(doc[0]["created_at"], "2025-01-02T10:00:00Z");

  RunResult theirs = sb.Run("cluster", "list", "--output", "json");
  ASSERT_EQ(theirs.exitCode, 0) << theirs;
  // The very setup script that --json leaves out is expected here, since this form passes on the
  // server's members.
  EXPECT_THAT(theirs.out, HasSubstr("\n    \"setup\": \"export TOKEN=s3cr3t\"")) << "echoed, indented, as before";

  // The conflict is an error instead of one option winning, and nothing may reach standard output
  // that a script could take for a result.
  RunResult both = sb.Run("cluster", "list", "--json", "--output", "csv");
  EXPECT_EQ(both.exitCode, 1) << both;
  EXPECT_EQ(both.out, "");
  EXPECT_THAT(both.err, HasSubstr("--json and --output cannot be used together"));
}

TEST_F(JsonOutput, ReportsAreObjects) {
  RunResult status = sb.Run("status", "--json");
  ASSERT_EQ(status.exitCode, 0) << status;
  json cards = document(status);
  ASSERT_EQ(cards["clusters"].size(), 2u);
  // The job count of 1 is job 101, the only one in the fixture that carries cluster id 7; READY is
  // shown as progress 100.
  EXPECT_EQ(cards["clusters"][0], json::parse(R"({"id":7,"short_name":"ga","status":"READY","progress":100,
      "job_count":1,"num_nodes":2})"));
  EXPECT_EQ(cards["clusters"][1]["id"], 1234567);
  EXPECT_THAT(status.out, Not(HasSubstr("\x1b["))) << "no colour";

  RunResult info = sb.Run("cli", "info", "--json");
  ASSERT_EQ(info.exitCode, 0) << info;
  json who = document(info);
  EXPECT_EQ(who["name"], "Ada Lovelace");
  // The profile says "ACM-Analytical Engines": the "ACM-" in front is dropped.
  EXPECT_EQ(who["organization"], "Analytical Engines");
  EXPECT_EQ(who["logged_in"], true);

  // A second sandbox without any session tokens. The e-mail address comes from its configuration
  // file and the name, which is not there, is null; the command still succeeds.
  Sandbox anonymous;
  anonymous.env["NCP_URL"] = ncp.URL();
  anonymous.WriteConfig(R"({"default_cust_email":"ada@example.com"})");
  RunResult cached = anonymous.Run("cli", "info", "--json");
  ASSERT_EQ(cached.exitCode, 0) << cached;
  json nobody = document(cached);
  EXPECT_EQ(nobody["name"], nullptr);
  EXPECT_EQ(nobody["email"], "ada@example.com");
  EXPECT_EQ(nobody["logged_in"], false);
}

TEST_F(JsonOutput, DoctorPrintsItsReportThenExitsOneWhenACheckFailed) {
  sb.env["AIML_URL"] = "http://:8080/";  // no host to look up: that check fails at once
  RunResult r = sb.Run("cli", "doctor", "--json");
  EXPECT_EQ(r.exitCode, 1) << r;
  json report = document(r);
  // One failure exactly, which also means that every other check passes against the fake. Passed
  // and failed must add up to the total, so no check may end in a third state that neither number
  // counts.
  EXPECT_EQ(report["failed"], 1);
  EXPECT_EQ(report["total"], report["checks"].size());
  EXPECT_EQ(report["passed"], report["total"].get<int>() - 1);
  // The loop checks details only for names it meets, so this flag is needed to make the test fail
  // if the health check is renamed or dropped.
  bool endpoint = false;
  for (const auto& check : report["checks"]) {
    if (check["name"] == "DNS Resolution - AIML_URL") {
      EXPECT_EQ(check["status"], "FAILED");
    }
    if (check["name"] == "NCP Health (1s timeout)") {
      endpoint = true;
      EXPECT_EQ(check["timeout_ms"], 1000);
      EXPECT_EQ(check["details"], "HTTP 200");
    }
  }
  EXPECT_TRUE(endpoint) << r;
  EXPECT_THAT(r.err, HasSubstr("Testing DNS Resolution")) << "progress goes to standard error";
}

TEST_F(JsonOutput, StandardOutputHoldsOnlyTheDocumentWhateverIsLogged) {
  // Debug and info lines (which otherwise go to standard output), a warning
  // about .env, and the fall-back warning of an empty cluster list.
  sb.env["LOG_LEVEL"] = "debug";
  sb.WriteFile("work/.env", "this line is not an assignment\n");
  // This fake takes the fixture's place because the user's own cluster list has to be empty. The
  // two clusters then come from the organization's list, which is why the document is not empty in
  // spite of the warning.
  FakeNCP empty;
  empty.Always("GET", "/api/v1/users/clusters/", Reply::JSON(200, json::array()));
  empty.Always("GET", "/api/v1/clusters/org", Reply::JSON(200, clusters()));
  empty.Always("GET", "/api/v1/users/jobs/", Reply::JSON(200, json::array()));
  sb.env["NCP_URL"] = empty.URL();
  RunResult r = sb.Run("cluster", "list", "--json");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(document(r).size(), 2u);
  EXPECT_THAT(r.err, HasSubstr("WARNING: "));
  EXPECT_THAT(r.err, HasSubstr("You do not have any clusters"));
  EXPECT_THAT(r.err, HasSubstr("DEBUG: "));
  EXPECT_THAT(r.err, HasSubstr("API Servers")) << "the start-up line too";

  // Info lines of an empty listing, and failures: nothing on standard output.
  sb.env.erase("LOG_LEVEL");
  sb.env["NCP_URL"] = empty.URL();
  RunResult none = sb.Run("job", "list", "--json");
  ASSERT_EQ(none.exitCode, 0) << none;
  // An empty result is still a document: `[]`, not silence, so a script can parse it without a
  // special case.
  EXPECT_EQ(none.out, "[]\n");
  FakeNCP refusing;
  refusing.Always("GET", "/api/v1/store/", Reply::JSON(500, {{"detail", "down"}}));
  sb.env["NCP_URL"] = refusing.URL();
  RunResult failed = sb.Run("store", "list", "--json");
  EXPECT_EQ(failed.exitCode, 1) << failed;
  // On a failure the output is empty, not `[]`, which would read as an account without stores.
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("Error: failed to get stores"));
}

TEST_F(JsonOutput, JqFiltersTheDocumentAsJqDashRWould) {
  struct Case {
    const char* expression;
    const char* out;
  };
  // String results are printed raw, so the tab in a cluster name comes out as a real tab; objects
  // and arrays stay compact JSON. The null test finds 103 as well as 102, since its unreadable
  // time became null before the filter ran. `empty` yields no result, hence no output, and is
  // still a success.
  const Case cases[] = {
      {R"(.[] | select(.status=="FAILED") | .id)", "103\n"},
      {".[].region", "us-west-2\neu-west-1\nus-east-1\n"},
      {".[1].cluster_name", "tab\there\n"},
      {".[0] | {id, region}", "{\"id\":101,\"region\":\"us-west-2\"}\n"},
      {"map(.id)", "[101,102,103]\n"},
      {"length", "3\n"},
      {".[] | select(.completed_at == null) | .id", "102\n103\n"},
      {"[.[].cluster_name] | join(\",\") | ascii_upcase", "GPU-A,TAB\tHERE,CPU-B\n"},
      {".[0].missing", "null\n"},
      {"empty", ""},
      {"", "[{\"id\":101"},  // no expression: the document itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    RunResult r = sb.Run("job", "list", "--json", "--jq", c.expression);
    ASSERT_EQ(r.exitCode, 0) << r;
    // For the empty expression only the start of the document is given above, so the comparison is
    // by prefix.
    if (std::string_view(c.expression).empty()) {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(JsonOutput, JqFailuresPrintNothingAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The failures come at different stages: expressions that do not compile, a wrong type or a
  // raised error while running, a program that halts itself, and one that yields ten million
  // results where a million is the limit.
  const Case cases[] = {
      {{"job", "list", "--json", "--jq", ".[] | ]"}, "syntax error"},
      {{"job", "list", "--json", "--jq", "map(.id"}, "syntax error"},
      {{"job", "list", "--json", "--jq", "nosuchfunction"}, "nosuchfunction/0 is not defined"},
      {{"job", "list", "--json", "--jq", ".[0].id.x"}, "Cannot index number with"},
      {{"job", "list", "--json", "--jq", ".[] | error(\"stop here\")"}, "stop here"},
      {{"job", "list", "--json", "--jq", "\"halted\" | halt_error"}, "halted"},
      {{"job", "list", "--json", "--jq", "range(10000000)"}, "more than 1000000 results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    // This holds for the result limit too, so results cannot be printed as they are produced: they
    // have to be kept until the filter has finished.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: --jq \""));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("\njq: error"))) << "libjq prints nothing of its own";
  }
}

TEST_F(JsonOutput, UsageErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Both spellings of the watch option are tried, and --jq without --json both on a listing and on
  // a report that is a single object.
  const Case cases[] = {
      {{"job", "list", "--jq", ".[]"}, "--jq needs --json"},
      {{"cli", "info", "--jq", "."}, "--jq needs --json"},
      {{"status", "--json", "-w"}, "--json cannot be used with --watch"},
      {{"status", "--json", "--watch=5"}, "--json cannot be used with --watch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = sb.Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: ") + c.message));
  }
  // The fake is shared by all the cases, so one stray request from any of them would fail here.
  EXPECT_TRUE(ncp.Requests().empty());
}

TEST(ExitCodes, TheHelpTopicShowsTheTableOfTheDocs) {
  // Keeps only the table rows, so the prose around the table may differ between the help topic and
  // the docs while the rows must agree in text and order.
  auto tableLines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("|")) lines.push_back(line);
    return lines;
  };
  Sandbox sb;
  RunResult topic = sb.Run("help", "exit-codes");
  ASSERT_EQ(topic.exitCode, 0) << topic;
  std::vector<std::string> shown = tableLines(topic.out);
  // Without a lower bound, two texts that both lack a table would give two empty lists and compare
  // as equal.
  EXPECT_GE(shown.size(), 5u) << topic;
  EXPECT_EQ(shown, tableLines(readSource("docs/exit-codes.md")));

  RunResult help = sb.Run("--help");
  EXPECT_THAT(help.out, HasSubstr("Additional help topics:\n  nimbrel exit-codes "));
}

}  // namespace
}  // namespace nimbrel::testing
