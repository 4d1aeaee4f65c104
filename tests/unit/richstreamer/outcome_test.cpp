// What the stream's lines say: stage fractions, cluster id, job id, success;
// and how payloads are read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/richstreamer/payload.h"
#include "pkg/richstreamer/stages.h"

namespace nimbrel::richstreamer {
namespace {

struct Observed {
  std::vector<std::optional<double>> fractions;
  JobResult result;
};

Observed observe(std::string clusterID, const std::vector<std::string>& lines) {
  OutcomeTracker t(std::move(clusterID));
  Observed o;
  for (const auto& l : lines) o.fractions.push_back(t.ObserveLine(l));
  o.result = t.Result();
  return o;
}

using Fractions = std::vector<std::optional<double>>;
constexpr std::nullopt_t none = std::nullopt;

TEST(Outcome, StageTableDependsOnWhetherTheClusterExists) {
  const std::vector<std::string> lines = {"Syncing files.", "Job submitted", "nothing here",
                                          "Waiting for task resources", "Job started. Streaming logs..."};
  EXPECT_EQ(observe("42", lines).fractions, (Fractions{0.1, 0.5, none, 0.9, 1.0}));
  EXPECT_EQ(observe("", lines).fractions, (Fractions{0.7, 0.9, none, 0.95, 1.0}));
  // Launch-only phrases mean nothing on an existing cluster.
  EXPECT_EQ(observe("42", {"Instance is up.", "Setup detached.", "Mounting /data"}).fractions,
            (Fractions{none, none, none}));
  // Fractions are absolute: a later, smaller one moves the bar back.
  EXPECT_EQ(observe("", {"Instances are up.", "Verifying bucket for storage"}).fractions,
            (Fractions{0.5, 0.15}));
}

TEST(Outcome, RunningOnANamedClusterSwitchesALaunchToTheJobStages) {
  auto o = observe("", {"Creating temporary cluster", "Running on cluster nimbrel-org-12-clst-345",
                        "Syncing files.", "Running on cluster nimbrel-org-12-clst-999"});
  EXPECT_EQ(o.fractions, (Fractions{0.1, 0.05, 0.1, 0.05}));
  EXPECT_EQ(o.result.ClusterID, "345");  // the first one found stays
  // A cluster name without "Running on cluster" sets the id but keeps the launch stages.
  auto launch = observe("", {"Launching on nimbrel-org-1-clst-7", "Syncing files."});
  EXPECT_EQ(launch.fractions, (Fractions{0.25, 0.7}));
  EXPECT_EQ(launch.result.ClusterID, "7");
}

TEST(Outcome, IdsAndSuccessFromTablesOfLines) {
  struct Case {
    std::string clusterID;
    std::vector<std::string> lines;
    JobResult want;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"", {"Job 77: started", "Job 78: started"}, {.JobID = "77"}},
      {"", {"job 5: lower case", "Job x: no digits", "Job 6 without colon", "Job 12:"}, {.JobID = "12"}},
      {"", {"<sky-payload>\"Running on cluster nimbrel-org-3-clst-44\"</sky-payload>"}, {.ClusterID = "44"}},
      {"", {"nimbrel-org-x-clst-5", "nimbrel-org-2-clst-"}, {}},
      {"10", {"Running on cluster nimbrel-org-1-clst-11"}, {.ClusterID = "10"}},
      {"", {"Job finished (status: FAILED)"}, {.FinalStatus = "FAILED"}},
      {"", {"job finished (status: succeeded)"}, {}},
      {"3",
       {"Job 9: Job finished (status: SUCCEEDED)"},
       {.Success = true, .ClusterID = "3", .JobID = "9", .FinalStatus = "SUCCEEDED"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observe(c.clusterID, c.lines).result, c.want)
        << testing::PrintToString(c.lines) << " with cluster '" << c.clusterID << "'";
  }
}

TEST(Outcome, TheLastFinalStatusDecides) {
  // The job's own output may print the success phrase; the platform's final
  // status line that follows it has the last word.
  struct Case {
    std::vector<std::string> lines;
    bool success;
    std::string status;
  };
  const Case cases[] = {
      {{"Job finished (status: SUCCEEDED)", "Job finished (status: FAILED)"}, false, "FAILED"},
      {{"echo 'Job finished (status: SUCCEEDED)'", "Job finished (status: CANCELLED)"}, false, "CANCELLED"},
      {{"Job finished (status: FAILED)", "Job finished (status: SUCCEEDED)"}, true, "SUCCEEDED"},
      {{"(task) printed: Job finished (status: SUCCEEDED) and more"}, true, "SUCCEEDED"},
      // Within one line the last complete status counts.
      {{"Job finished (status: SUCCEEDED) Job finished (status: FAILED)"}, false, "FAILED"},
      {{"Job finished (status: FAILED) Job finished (status: SUCCEEDED)"}, true, "SUCCEEDED"},
      {{"Job finished (status: SUCCEEDED) then Job finished (status: "}, true, "SUCCEEDED"},
      // Lines that only look alike change nothing.
      {{"Job finished (status: SUCCEEDED)", "Job finished (status: )"}, true, "SUCCEEDED"},
      {{"Job finished (status: SUCCEEDED)", "Job finished (status FAILED)"}, true, "SUCCEEDED"},
      {{"Job finished (status: SUCCEEDED)", "INFO: Job finished"}, true, "SUCCEEDED"},
      {{"Job finished (status: SUCCEEDEDX)"}, false, "SUCCEEDEDX"},
  };
  for (const auto& c : cases) {
    JobResult r = observe("", c.lines).result;
    EXPECT_EQ(r.Success, c.success) << testing::PrintToString(c.lines);
    EXPECT_EQ(r.FinalStatus, c.status) << testing::PrintToString(c.lines);
  }
}

TEST(Outcome, StagePhrasesAnywhereInTheLineEarliestOfTheTableWins) {
  StageMatcher launch(launchStates);
  // Two phrases in one line: the one listed first in the table decides,
  // whatever their order in the line.
  EXPECT_EQ(launch.Match("Job submitted after Syncing files."), 0.7);
  EXPECT_EQ(launch.Match("x Creating temporary cluster"), 0.1);
  EXPECT_EQ(launch.Match("Job started. Streaming logs... Launching on"), 0.25);
  EXPECT_EQ(launch.Match("Syncing files"), std::nullopt);  // without its full stop
  EXPECT_EQ(launch.Match(""), std::nullopt);
  EXPECT_EQ(launch.Match("MountingMounting"), 0.75);
}

TEST(Payload, MessagesAndKinds) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;  // kind name, message
  };
  auto p = [](std::string inner) { return "x <sky-payload>\"" + inner + "\"</sky-payload> y"; };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {p("<rich_update>[bold cyan]Syncing[/]</rich_update>"), P{"rich_update", "Syncing"}},
      {p("<rich_init></rich_init>"), P{"rich_init", "Initializing"}},
      {p("<rich_update>  </rich_update>"), P{"rich_update", "Updating"}},
      {p("<rich_start></rich_start>"), P{"rich_start", "Starting"}},
      {p("<rich_exit></rich_exit>"), std::nullopt},
      {p("plain words"), std::nullopt},
      {p("<rich_init>[dim]a[/] [bold cyan]b[/]</rich_init>"), P{"rich_init", "b"}},
      {p("<rich_init>[dim]a[/] and [red]c[/]</rich_init>"), P{"rich_init", "a"}},
      {p("<rich_init>  spaced text  </rich_init>"), P{"rich_init", "spaced text"}},
      {p("<rich_init>[bold cyan][/]</rich_init>"), std::nullopt},  // an empty span shows nothing
      {p("<rich_update>[bold cyan]x[/] <rich_foo>y</rich_foo>"), P{"rich_update", "x"}},
      // The symbol follows tag words anywhere on the line.
      {p("<rich_start>go</rich_start>") + " rich_update", P{"rich_update", "go"}},
      {"<sky-payload>no quotes</sky-payload>", std::nullopt},
      {"<sky-payload>\"with \"quote\"\"</sky-payload>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRichPayloadASCII(c.line);
    std::optional<P> pair;
    if (got) pair = P{got->kindName, got->message};
    EXPECT_EQ(pair, c.want) << c.line;
  }
}

}  // namespace
}  // namespace nimbrel::richstreamer
