// Command selection, argument rules, hooks, outcomes of actions, unknown commands
// with suggestions, required flags and help output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {
namespace {

using Strings = std::vector<std::string>;

// Runs small command trees through Execute on in-memory streams and checks the exit status,
// standard output and error output, which come back together as a Ran. App builds a tree whose
// hooks and actions append to one log, so the order of its entries shows what ran and when. The
// outcome tests use oneAction instead, a tree with a single command whose action the test
// supplies. Tests of flags and help layout build their own trees from leaf.
struct Ran {
  int status;
  std::string out, err;
};

// The streams are new for each call, so the text belongs to that run alone. The tree is the
// caller's, and what its commands logged earlier stays. args begins after the program name: an
// empty list means a bare "nimbrel".
Ran execute(Command& root, const Strings& args) {
  iostreams::TestStreams ts;
  int status = root.Execute(args, ts.io);
  return {status, ts.out.str(), ts.err.str()};
}

std::unique_ptr<Command> leaf(std::string use, std::string shortText, Strings* log = nullptr) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(shortText);
  // The pointer is captured, not the log, so the log must outlive the command. Null turns
  // recording off.
  c->Run = [log](Command& cmd, const Strings& args) -> nimbrel::Outcome {
    if (log != nullptr) {
      // Name() is the first word of Use: "download <job-id>" called with 42 logs "run download
      // 42".
      std::string entry = "run " + cmd.Name();
      for (const auto& a : args) entry += " " + a;
      log->push_back(entry);
    }
    return {};
  };
  return c;
}

// nimbrel with: job (list: none, download <id>: exactly 1), run (at least 1),
// store (create: at most 1), a hidden aisuggest.
struct App {
  // The leaves hold this log's address and the hooks hold the App's, so an App must stay where it
  // was built; moving it would leave them pointing at the old object.
  Strings log;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Not owned: root holds the command. Kept so that a test can swap the group's hook.
  Command* job;

  App() {
    root->Use = "nimbrel";
    root->Short = "Nimbrel CLI";
    root->Long = "Command line interface for the Nimbrel platform";

    // The group gets no Run of its own, so calling it without a subcommand shows help.
    auto jobCmd = std::make_unique<Command>();
    jobCmd->Use = "job";
    jobCmd->Short = "Commands related to jobs";
    // Runs for the commands below job as well, before their own PreRun.
    jobCmd->PersistentPreRun = hook("job persistent");
    // AddCommand takes ownership and returns a reference to the command, which is how rules and
    // hooks are set after the move.
    auto& list = jobCmd->AddCommand(leaf("list", "List all jobs", &log));
    list.Args = NoArgs();
    list.PreRun = hook("list prerun");
    jobCmd->AddCommand(leaf("download <job-id>", "Download job results", &log)).Args = ExactArgs(1);
    job = &root->AddCommand(std::move(jobCmd));

    auto& run = root->AddCommand(leaf("run <command>", "Run a job", &log));
    run.Args = MinimumNArgs(1);
    run.PreRun = hook("run prerun");

    auto storeCmd = std::make_unique<Command>();
    storeCmd->Use = "store";
    storeCmd->Short = "Manage Nimbrel stores";
    storeCmd->AddCommand(leaf("create <name>", "Create a store", &log)).Args = MaximumNArgs(1);
    root->AddCommand(std::move(storeCmd));

    auto& hidden = root->AddCommand(leaf("aisuggest", "Suggest infrastructure", &log));
    // Keeps the command out of help and suggestions, but it can still be run by name.
    hidden.Hidden = true;
  }

  RunFunc hook(std::string name) {
    return [this, name](Command&, const Strings&) -> nimbrel::Outcome {
      log.push_back(name);
      return {};
    };
  }
};

struct RuleCase {
  Strings argv;
  std::string err;
};

TEST(ArgumentRules, ReportTheirMessages) {
  // A counted rule reports the limit and the number received. NoArgs instead calls the extra word
  // an unknown command and names the full path, "nimbrel job list".
  const RuleCase cases[] = {
      {{"run"}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"job", "download"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"job", "download", "1", "2"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"store", "create", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"job", "list", "extra"}, "Error: unknown command \"extra\" for \"nimbrel job list\"\n"},
  };
  for (const auto& c : cases) {
    // A new App for each row, so that an empty log speaks for this run only.
    App app;
    Ran r = execute(*app.root, c.argv);
    EXPECT_EQ(r.status, 1) << c.argv[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The rule is checked before any hook runs.
    EXPECT_TRUE(app.log.empty()) << app.log.front();
  }
}

TEST(ArgumentRules, AcceptFittingArguments) {
  App app;
  EXPECT_EQ(execute(*app.root, {"run", "a", "b", "c"}).status, 0);
  EXPECT_EQ(execute(*app.root, {"store", "create"}).status, 0);
  EXPECT_EQ(execute(*app.root, {"job", "download", "42"}).status, 0);
  // The three runs share one log, so only its last entry belongs to the download.
  EXPECT_EQ(app.log.back(), "run download 42");
}

// Quotes, backslashes and newlines get a backslash escape and the control byte becomes \x01, while
// the two-byte é passes through unescaped.
TEST(ArgumentRules, QuoteLikeGo) { EXPECT_EQ(Quote("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\x01é\""); }

// The persistent hook of job does not replace the one on root: both run, and only then the
// command's own PreRun.
TEST(Hooks, RunOutermostFirstThenPreRunThenAction) {
  App app;
  app.root->PersistentPreRun = app.hook("root persistent");
  Ran r = execute(*app.root, {"job", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.log, (Strings{"root persistent", "job persistent", "list prerun", "run list"}));
}

TEST(Hooks, GroupWithoutSubcommandShowsHelpAndSkipsHooks) {
  // An unknown word below a group is not an error: it gives the same help and status 0 as the bare
  // group. At the root the same word fails.
  for (const Strings& argv : {Strings{"job"}, Strings{"job", "bogus"}}) {
    App app;
    Ran r = execute(*app.root, argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage:\n  nimbrel job [command]"), std::string::npos) << r.out;
    EXPECT_TRUE(app.log.empty());
  }
}

TEST(Hooks, FailingHookStopsBeforeTheAction) {
  App app;
  // The replacement logs nothing, so an empty log proves that neither the PreRun of list nor its
  // action was reached.
  app.job->PersistentPreRun = [](Command&, const Strings&) -> nimbrel::Outcome { return Fail("not logged in"); };
  Ran r = execute(*app.root, {"job", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not logged in\n");
  EXPECT_TRUE(app.log.empty());
}

TEST(Hooks, HelpFlagSkipsHooksAndRules) {
  App app;
  // run needs at least one argument and gets none here, so status 0 shows that --help is handled
  // before the argument rule.
  Ran r = execute(*app.root, {"run", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(app.log.empty());
  EXPECT_TRUE(r.out.starts_with("Run a job\n\nUsage:\n  nimbrel run <command> [flags]\n")) << r.out;
}

// A tree whose `act` command does whatever `action` says.
std::unique_ptr<Command> oneAction(RunFunc action) {
  auto root = std::make_unique<Command>();
  root->Use = "nimbrel";
  root->AddCommand(std::make_unique<Command>()).Use = "act";
  // front() is the command just added, since the root has no other yet.
  root->Commands().front()->Run = std::move(action);
  return root;
}

TEST(Outcomes, ErrorsPrintOnceSpecialOutcomesPrintNothing) {
  struct Case {
    const char* name;
    RunFunc action;
    int status;
    std::string err;
  };
  // A plain failure gets the "Error: " prefix and status 1. Reported also ends with 1 but prints
  // nothing more, because the action has already written its message. ExitWith passes its number
  // on silently, and an exception is caught and shown like a returned failure.
  const Case cases[] = {
      {"success", [](Command&, const Strings&) -> nimbrel::Outcome { return {}; }, 0, ""},
      {"error", [](Command&, const Strings&) -> nimbrel::Outcome { return Fail("boom: cause"); }, 1,
       "Error: boom: cause\n"},
      {"reported",
       [](Command& c, const Strings&) -> nimbrel::Outcome {
         c.IO().ErrOut << "my own message\n";
         return Reported();
       },
       1, "my own message\n"},
      {"exit_status", [](Command&, const Strings&) -> nimbrel::Outcome { return ExitWith(3); }, 3, ""},
      {"a package's message chain", [](Command&, const Strings&) -> nimbrel::Outcome { return Result<>(Fail("x: y")); }, 1,
       "Error: x: y\n"},
      {"exception", [](Command&, const Strings&) -> nimbrel::Outcome { throw std::runtime_error("unexpected"); }, 1,
       "Error: unexpected\n"},
  };
  for (const auto& c : cases) {
    auto root = oneAction(c.action);
    Ran r = execute(*root, {"act"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(Outcomes, LoggedFailuresGoToTheLogSinkWithTheRequestId) {
  auto root = oneAction([](Command&, const Strings&) -> nimbrel::Outcome { return LogFailure("no cluster 7"); });
  Ran r = execute(*root, {"act"});
  EXPECT_EQ(r.status, 1);
  // The time and the request id differ between runs, hence the pattern. It must match the whole
  // text, so an additional "Error:" line would fail it.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("ERROR: [0-9/]+ [0-9:]+ no cluster 7 \\(req:[A-Za-z0-9_-]+\\)\n"));
  EXPECT_EQ(r.out, "");
}

TEST(Outcomes, LoggedAndPrintedFailuresShowBothLines) {
  auto root = oneAction([](Command&, const Strings&) -> nimbrel::Outcome {
    return LogAndPrintFailure("logged text", "printed text");
  });
  Ran r = execute(*root, {"act"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              ::testing::MatchesRegex("ERROR: [0-9/]+ [0-9:]+ logged text \\(req:[A-Za-z0-9_-]+\\)\n"));
  // The two texts go to different streams: the log line to the error output, the printed one to
  // standard output.
  EXPECT_EQ(r.out, "Error: printed text\n");
}

// An action whose failure is followed by more lines shows it with the
// framework's own code, so it reads exactly as a returned one.
TEST(Outcomes, ShowMatchesWhatTheFrameworkPrints) {
  for (nimbrel::Outcome failure : {nimbrel::Outcome(Fail("a: b")), nimbrel::Outcome(LogFailure("c")),
                                   nimbrel::Outcome(LogAndPrintFailure("d", "e"))}) {
    auto returned = oneAction([failure](Command&, const Strings&) { return failure; });
    auto shown = oneAction([failure](Command& c, const Strings&) -> nimbrel::Outcome {
      // Show prints the failure now, and returning Reported afterwards keeps the framework from
      // printing it a second time.
      Show(c.IO(), failure.error());
      c.IO().Out << "more\n";
      return Reported();
    });
    Ran a = execute(*returned, {"act"});
    Ran b = execute(*shown, {"act"});
    // The two runs may fall in different seconds, so the time is cut out. The request id stays in
    // and has to be the same in both.
    auto withoutTime = [](const std::string& s) {
      return std::regex_replace(s, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "), "");
    };
    EXPECT_EQ(withoutTime(b.err), withoutTime(a.err));
    EXPECT_EQ(b.out, a.out + "more\n");
    EXPECT_EQ(b.status, a.status);
  }
}

TEST(UnknownCommand, RootReportsItWithHint) {
  App app;
  Ran r = execute(*app.root, {"bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown command \"bogus\" for \"nimbrel\"\nRun 'nimbrel --help' for usage.\n");
  EXPECT_EQ(r.out, "");
}

TEST(UnknownCommand, SuggestsCloseNames) {
  struct Case {
    const char* typed;
    std::string suggestions;  // empty: no suggestion block
  };
  // Case is ignored, so RUN finds run, and a prefix such as sto is enough for store. completion is
  // not part of App; the framework supplies it, and it is suggested like the rest. aisugest is one
  // letter away from a command, but a hidden one.
  const Case cases[] = {
      {"jbo", "\tjob\n"},
      {"RUN", "\trun\n"},
      {"sto", "\tstore\n"},  // a prefix
      {"aisugest", ""},      // hidden commands are never suggested
      {"completon", "\tcompletion\n"},
      {"xyzzy", ""},
  };
  for (const auto& c : cases) {
    App app;
    Ran r = execute(*app.root, {c.typed});
    std::string expected = "Error: unknown command \"" + std::string(c.typed) + "\" for \"nimbrel\"";
    // The block ends with a newline and the hint begins with one, so a blank line separates them.
    // Without suggestions the hint follows directly on the next line.
    if (!c.suggestions.empty()) expected += "\n\nDid you mean this?\n" + c.suggestions;
    expected += "\nRun 'nimbrel --help' for usage.\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 1);
  }
  // Three edits: k to s, e to i, and an added g. The capitals cost nothing.
  EXPECT_EQ(EditDistance("kitten", "SITTING"), 3u);
}

TEST(UnknownCommand, HiddenCommandStillRuns) {
  App app;
  Ran r = execute(*app.root, {"aisuggest", "dir"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.log, Strings{"run aisuggest dir"});
}

TEST(UnknownFlag, AtRoot) {
  App app;
  Ran r = execute(*app.root, {"--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown flag: --bogus\n");
}

TEST(RequiredFlags, NameTheMissingOnes) {
  // Builds a new tree for each run, so that a flag given in one cannot count as given in the next.
  auto make = [] {
    auto root = std::make_unique<Command>();
    root->Use = "nimbrel";
    auto& cmd = root->AddCommand(leaf("status STATUS", "Update"));
    cmd.Flags().Int("id", 0, "Cluster id");
    cmd.Flags().String("zone", "", "Zone");
    cmd.Flags().String("extra", "", "Optional");
    // A flag can be marked through the command or through its flag set; both ways must end up in
    // the same error.
    cmd.MarkRequired("id");
    cmd.Flags().MarkRequired("zone");
    return root;
  };
  auto root = make();
  Ran r = execute(*root, {"status", "READY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: required flag(s) \"id\", \"zone\" not set\n");
  root = make();
  EXPECT_EQ(execute(*root, {"status", "--zone=a", "READY"}).err, "Error: required flag(s) \"id\" not set\n");
  root = make();
  // 0 is also the default of id. What counts is that the flag was given, not that its value
  // differs.
  EXPECT_EQ(execute(*root, {"status", "--zone=a", "--id", "0", "READY"}).status, 0);
  root = make();
  EXPECT_EQ(execute(*root, {"status", "--help"}).status, 0);
}

TEST(PersistentFlags, ReachSubcommandsAndShowAsGlobal) {
  auto root = std::make_unique<Command>();
  root->Use = "nimbrel";
  bool verbose = false;
  root->PersistentFlags().BoolVarP(&verbose, "verbose", 'v', false, "More output");
  auto group = std::make_unique<Command>();
  group->Use = "job";
  bool changed = false;
  auto& list = group->AddCommand(leaf("list", "List all jobs"));
  // Asks the subcommand about a flag declared on the root, two levels up.
  list.Run = [&](Command& c, const Strings&) -> nimbrel::Outcome {
    changed = c.Changed("verbose");
    return {};
  };
  // Only the ownership moves, not the object, so the reference list stays valid.
  root->AddCommand(std::move(group));
  EXPECT_EQ(execute(*root, {"job", "list", "-v"}).status, 0);
  EXPECT_TRUE(verbose);
  EXPECT_TRUE(changed);
  Ran help = execute(*root, {"job", "list", "--help"});
  EXPECT_NE(help.out.find("Global Flags:\n  -v, --verbose   More output\n"), std::string::npos) << help.out;
}

TEST(Help, RootListsCommandsAlphabeticallyWithoutHidden) {
  App app;
  Ran r = execute(*app.root, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Long is shown at the top in place of Short. completion and help are sorted in among the App's
  // own commands, and aisuggest is absent. The names are padded to the longest, completion, plus
  // two blanks.
  EXPECT_EQ(r.out,
            "Command line interface for the Nimbrel platform\n"
            "\n"
            "Usage:\n"
            "  nimbrel [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  job         Commands related to jobs\n"
            "  run         Run a job\n"
            "  store       Manage Nimbrel stores\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for nimbrel\n"
            "\n"
            "Use \"nimbrel [command] --help\" for more information about a command.\n");
  EXPECT_EQ(execute(*app.root, {"--help"}).out, r.out);
  EXPECT_EQ(execute(*app.root, {"-h"}).out, r.out);
  EXPECT_EQ(execute(*app.root, {"help"}).out, r.out);
}

TEST(Help, LeafShowsUsageExamplesAndFlags) {
  auto root = std::make_unique<Command>();
  root->Use = "nimbrel";
  auto& run = root->AddCommand(leaf("run <command>", "Run a job"));
  run.Long = "Run a job on an available cluster";
  run.Example = "  nimbrel run --gpu 1 python3 train.py";
  run.Flags().String("workdir", ".", "Working directory for the task");
  run.Flags().Int("gpu", 0, "Minimum number of GPUs needed");
  // Float64Var stores the address, so the variable has to live as long as the flag; static makes
  // sure of that.
  static double ram = 0;
  run.Flags().Float64Var(&ram, "ram", 0, "Minimum amount of RAM needed in (GiB)");
  run.Flags().StringSlice("store", {}, "Nimbrel Stores or Azure Blob Storage URLs");
  run.Flags().Bool("container", false, "Wrap the command in a Docker container");
  run.Flags().Int("num-nodes", 1, "Number of nodes to provision");
  // The word in backquotes names the value in the flag column, and the quotes are dropped from the
  // description.
  run.Flags().String("format", "table", "Output `style`");
  // A bare --format means json, while leaving the flag out means table. The help shows both, as
  // [="json"] and (default "table").
  run.Flags().SetNoOptDefVal("format", "json");
  run.Flags().String("secret", "", "Hidden");
  run.Flags().MarkHidden("secret");
  // Flags are sorted by name, with the built-in help among them, and the hidden secret is left
  // out. The longest entry, --format, sets the column. Defaults of 0, false or an empty list are
  // not shown; 1, "." and "table" are.
  std::string expected =
      "Run a job on an available cluster\n"
      "\n"
      "Usage:\n"
      "  nimbrel run <command> [flags]\n"
      "\n"
      "Examples:\n"
      "  nimbrel run --gpu 1 python3 train.py\n"
      "\n"
      "Flags:\n"
      "      --container               Wrap the command in a Docker container\n"
      "      --format style[=\"json\"]   Output style (default \"table\")\n"
      "      --gpu int                 Minimum number of GPUs needed\n"
      "  -h, --help                    help for run\n"
      "      --num-nodes int           Number of nodes to provision (default 1)\n"
      "      --ram float               Minimum amount of RAM needed in (GiB)\n"
      "      --store strings           Nimbrel Stores or Azure Blob Storage URLs\n"
      "      --workdir string          Working directory for the task (default \".\")\n";
  Ran r = execute(*root, {"run", "-h"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(execute(*root, {"help", "run"}).out, expected);
}

TEST(Help, UnknownTopicIsAnError) {
  App app;
  Ran r = execute(*app.root, {"help", "jbo"});
  EXPECT_EQ(r.status, 1);
  // The suggestions are the same as for an unknown command, but the "Run ... for usage" line is
  // not added.
  EXPECT_EQ(r.err, "Error: unknown help topic \"jbo\" for \"nimbrel\"\n\nDid you mean this?\n\tjob\n\n");
}

}  // namespace
}  // namespace nimbrel::cli
