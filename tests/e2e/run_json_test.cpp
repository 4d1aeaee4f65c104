// `run --json` against the local control plane: standard output is JSON Lines
// only, the events come in the order the launch takes, each log line of the
// job arrives as it was printed, and the last event matches the exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/ncp_emulator.h"
#include "tests/support/run.h"

namespace nimbrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The members of each event.
const std::map<std::string, std::set<std::string>> kEventFields = {
    {"stage", {"event", "stage"}},
    {"upload", {"event", "sent_bytes", "total_bytes"}},
    {"cluster", {"event", "id"}},
    {"job", {"event", "id"}},
    {"log", {"event", "text"}},
    {"download", {"event", "succeeded", "directory", "files", "bytes"}},
    {"end", {"event", "outcome", "exit_status", "status", "job_exit_code", "job_id", "cluster_id", "error"}},
};

// Every line of standard output as an event; a line that is not a JSON
// object with a known event and exactly its members fails the test.
std::vector<json> events(const RunResult& r) {
  std::vector<json> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << "not a JSON object: " << line;
    if (!e.is_object()) continue;
    auto fields = kEventFields.find(e.value("event", ""));
    EXPECT_NE(fields, kEventFields.end()) << line;
    if (fields == kEventFields.end()) continue;
    std::set<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.insert(k);
    EXPECT_EQ(keys, fields->second) << line;
    out.push_back(std::move(e));
  }
  EXPECT_TRUE(r.out.empty() || r.out.ends_with("\n"));
  return out;
}

std::vector<std::string> stages(const std::vector<json>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e["event"] == "stage") out.push_back(e["stage"]);
  return out;
}

std::size_t indexOf(const std::vector<json>& evs, const std::string& name) {
  for (std::size_t i = 0; i < evs.size(); ++i)
    if (evs[i]["event"] == name) return i;
  return evs.size();
}

class RunJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu = std::make_unique<EmulatorProcess>(sb.root());
    sb.WriteConfig(json{{"access_token", emu->SignupAndLogin("agent@example.com")}}.dump());
    sb.env["NCP_URL"] = emu->Url();
    sb.WriteFile("job.sh",
                 "#!/bin/sh\necho 'first line'\necho 'tab\there \"quoted\"'\nmkdir -p nimbrel_output\n"
                 "echo done > nimbrel_output/result.txt\necho 'last line'\nexit ${1:-0}\n");
    fs::permissions(sb.work() / "job.sh", fs::perms(0755));
  }

  Sandbox sb;
  std::unique_ptr<EmulatorProcess> emu;
};

TEST_F(RunJsonTest, ASucceedingJobIsToldInOrderToItsEnd) {
  RunResult r = sb.Run("run", "--json", "--download", "--", "./job.sh");
  ASSERT_EQ(r.exitCode, 0) << r << emu->Log();
  std::vector<json> evs = events(r);
  ASSERT_FALSE(evs.empty()) << r;

  EXPECT_EQ(stages(evs), (std::vector<std::string>{"packing", "uploading", "waiting", "streaming", "downloading"}));
  // Ids before the job's lines, the lines in the order printed, the end last.
  std::vector<std::string> texts;
  for (const auto& e : evs)
    if (e["event"] == "log") texts.push_back(e["text"]);
  auto at = [&texts](const std::string& needle) {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i].find(needle) != std::string::npos) return i;
    return texts.size();
  };
  ASSERT_LT(at("first line"), texts.size()) << r;
  EXPECT_LT(at("first line"), at("tab\there \"quoted\""));
  EXPECT_LT(at("tab\there \"quoted\""), at("last line"));
  EXPECT_LT(at("last line"), at("Job finished (status: SUCCEEDED)"));
  EXPECT_LT(indexOf(evs, "job"), indexOf(evs, "download"));
  EXPECT_LT(indexOf(evs, "cluster"), indexOf(evs, "end"));

  const json& download = evs[indexOf(evs, "download")];
  EXPECT_EQ(download["succeeded"], true);
  EXPECT_EQ(download["files"], 1);
  const json& end = evs.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["outcome"], "succeeded");
  EXPECT_EQ(end["status"], "SUCCEEDED");
  EXPECT_EQ(end["exit_status"], 0);
  EXPECT_TRUE(end["job_id"].is_number_integer()) << end;
  EXPECT_EQ(end["job_id"], evs[indexOf(evs, "job")]["id"]);
  EXPECT_TRUE(end["error"].is_null());
  // Only events on standard output; the client's own lines went to standard error.
  EXPECT_THAT(r.err, HasSubstr("Job completed successfully"));
}

TEST_F(RunJsonTest, AFailingJobEndsWithItsExitCodeAndStatusOne) {
  RunResult r = sb.Run("run", "--json", "--", "./job.sh", "3");
  EXPECT_EQ(r.exitCode, 1) << r << emu->Log();
  std::vector<json> evs = events(r);
  ASSERT_FALSE(evs.empty()) << r;
  const json& end = evs.back();
  EXPECT_EQ(end["outcome"], "failed") << end;
  EXPECT_EQ(end["status"], "FAILED");
  EXPECT_EQ(end["job_exit_code"], 3);
  EXPECT_EQ(end["exit_status"], 1);
}

TEST_F(RunJsonTest, ALaunchThatFailsEndsWithAnErrorEvent) {
  RunResult r = sb.Run("run", "--json", "--cloud", "aws", "--region", "nowhere-1", "--", "true");
  EXPECT_EQ(r.exitCode, 1) << r;
  std::vector<json> evs = events(r);
  ASSERT_EQ(evs.size(), 1u) << r;
  EXPECT_EQ(evs[0]["outcome"], "error");
  EXPECT_EQ(evs[0]["exit_status"], 1);
  EXPECT_FALSE(evs[0]["error"].get<std::string>().empty());
  EXPECT_FALSE(r.err.empty());

  RunResult jq = sb.Run("run", "--json", "--jq", ".", "--", "true");
  EXPECT_EQ(jq.exitCode, 1) << jq;
  EXPECT_THAT(jq.err, HasSubstr("--jq filters a document"));
  EXPECT_EQ(jq.out, "");
}

}  // namespace
}  // namespace nimbrel::testing
