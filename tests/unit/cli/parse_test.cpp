// How a command line becomes flag values and arguments: every flag form, lists
// read as CSV records, bare-value flags, "--", interleaving, and the errors.
#include <gtest/gtest.h>

#include "pkg/cli/cli.h"

namespace nimbrel::cli {
namespace {

// Collects what parsing produces: flags write their fields directly and the Run callbacks copy the
// rest, so a case can be checked after Execute returns.
struct Opts {
  std::string workdir, region, output;
  std::vector<std::string> stores;
  // Bound to --cpu of run and also to --id of cluster status. Both have the default 0, so
  // registering the second leaves the first one's default intact.
  int cpu = 0;
  double ram = 0;
  bool container = false, verbose = false, quiet = false;
  std::vector<std::string> args;
  // Set by the Run callbacks. It separates a command line that reached its command from one that
  // stopped at a parse error.
  bool ran = false;
  // Records whether --cpu was given at all, which its value can't tell: --cpu=0 leaves cpu at the
  // default but counts as changed.
  bool cpuChanged = false;
};

// nimbrel run [flags] <command...> and nimbrel cluster status --id N STATUS
struct Tree {
  // The flags hold pointers into o and the callbacks capture this, so a Tree has to stay where it
  // was constructed; a moved one would still write to the old object. Declared before root, o is
  // also destroyed after the commands that point to it.
  Opts o;
  std::unique_ptr<Command> root = std::make_unique<Command>();
  Tree() {
    root->Use = "nimbrel";
    auto run = std::make_unique<Command>();
    run->Use = "run <command>";
    // Registering a flag stores its default in the variable at once. That is why workdir reads "."
    // in the defaults case although Opts starts it empty.
    run->Flags().StringVar(&o.workdir, "workdir", ".", "Working directory for the task");
    run->Flags().StringVarP(&o.region, "region", 'r', "", "Region");
    run->Flags().StringSliceVar(&o.stores, "store", {}, "Stores");
    run->Flags().IntVar(&o.cpu, "cpu", 0, "CPUs");
    run->Flags().Float64Var(&o.ram, "ram", 0, "RAM");
    run->Flags().BoolVar(&o.container, "container", false, "Container");
    run->Flags().BoolVarP(&o.verbose, "verbose", 'v', false, "Verbose");
    run->Flags().BoolVarP(&o.quiet, "quiet", 'q', false, "Quiet");
    run->Flags().StringVarP(&o.output, "output", 'o', "table", "Output format");
    // Makes the value of --output optional. A bare --output or -o means json and leaves the next
    // word alone, so any other value has to be attached with '=', as in --output=yaml.
    run->Flags().SetNoOptDefVal("output", "json");
    run->Run = [this](Command& c, const std::vector<std::string>& args) -> Result<> {
      o.ran = true;
      o.args = args;
      // Asked of the command passed in, since the flag belongs to run and not to the root.
      o.cpuChanged = c.Changed("cpu");
      return {};
    };
    root->AddCommand(std::move(run));

    auto cluster = std::make_unique<Command>();
    cluster->Use = "cluster";
    auto status = std::make_unique<Command>();
    status->Use = "status";
    // Reuses o.cpu to hold the id, so cases for cluster status look for it there.
    status->Flags().IntVar(&o.cpu, "id", 0, "Cluster id");
    status->Run = [this](Command&, const std::vector<std::string>& args) -> Result<> {
      o.ran = true;
      o.args = args;
      return {};
    };
    cluster->AddCommand(std::move(status));
    root->AddCommand(std::move(cluster));
  }
};

using Strings = std::vector<std::string>;

struct ParseCase {
  // Becomes the last part of the test's name, so it has to be unique within the suite and made of
  // letters, digits and underscores.
  const char* name;
  Strings argv;
  // A plain function pointer, so the lambdas in the table can't capture; they see nothing but the
  // Opts they are given.
  void (*check)(const Opts&);
};

// Holds no state. Each case builds its own Tree in the test body, so values and changed marks
// can't leak from one case to the next.
class Parsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parsing, SetsFlagsAndArguments) {
  Tree t;
  iostreams::TestStreams ts;
  // argv leaves out the program name and starts with the first word after it.
  int status = t.root->Execute(GetParam().argv, ts.io);
  // Fatal, because checking the options after a failed parse would add misleading failures. The
  // error text is shown to explain the status.
  ASSERT_EQ(status, 0) << ts.err.str();
  ASSERT_TRUE(t.o.ran);
  // A successful parse must be silent, so a warning on stderr fails the case even if the values
  // are right.
  EXPECT_EQ(ts.err.str(), "");
  GetParam().check(t.o);
}

// Each case pairs one command line with a check on the resulting Opts. The value forms come first,
// then lists, booleans, grouped shorthands and flags with an optional value, and finally the rules
// that decide which words are flags, arguments or command names.
INSTANTIATE_TEST_SUITE_P(Forms, Parsing,
                         ::testing::Values(ParseCase{"defaults",
                                                     {"run", "python3", "train.py"},
                                                     [](const Opts& o) {
                                                       EXPECT_EQ(o.args, (Strings{"python3", "train.py"}));
                                                       EXPECT_EQ(o.workdir, ".");
                                                       EXPECT_EQ(o.output, "table");
                                                       EXPECT_TRUE(o.stores.empty());
                                                       // Applying a default does not count as a change.
                                                       EXPECT_FALSE(o.cpuChanged);
                                                     }},
                                           ParseCase{"long_space",
                                                     {"run", "--workdir", "src", "x"},
                                                     [](const Opts& o) {
                                                       // Without a bare-value default a flag takes the
                                                       // following word as its value, so src does not show
                                                       // up among the arguments.
                                                       EXPECT_EQ(o.workdir, "src");
                                                       EXPECT_EQ(o.args, Strings{"x"});
                                                     }},
                                           ParseCase{"long_equals",
                                                     {"run", "--workdir=a=b", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.workdir, "a=b"); }},
                                           ParseCase{"long_equals_empty",
                                                     {"run", "--workdir=", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.workdir, ""); }},
                                           ParseCase{"short_space",
                                                     {"run", "-r", "eu", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.region, "eu"); }},
                                           ParseCase{"short_equals",
                                                     {"run", "-r=eu-west-1", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.region, "eu-west-1"); }},
                                           ParseCase{"short_attached",
                                                     {"run", "-reu", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.region, "eu"); }},
                                           ParseCase{"value_may_start_with_dash",
                                                     {"run", "--workdir", "-odd", "x"},
                                                     [](const Opts& o) {
                                                       // A flag that needs a value takes the next word
                                                       // whatever it starts with. Otherwise -odd would be
                                                       // read as the shorthand -o with more letters
                                                       // attached, and negative numbers such as --cpu -3
                                                       // could not be given.
                                                       EXPECT_EQ(o.workdir, "-odd");
                                                       EXPECT_EQ(o.args, Strings{"x"});
                                                     }},
                                           ParseCase{
                                               "interleaved",
                                               {"run", "python3", "--cpu", "4", "train.py", "--ram=1.5"},
                                               [](const Opts& o) {
                                                 // Flags may stand between arguments. They are taken
                                                 // out together with their values, and the remaining
                                                 // words keep their order.
                                                 EXPECT_EQ(o.args, (Strings{"python3", "train.py"}));
                                                 EXPECT_EQ(o.cpu, 4);
                                                 EXPECT_DOUBLE_EQ(o.ram, 1.5);
                                               }},
                                           ParseCase{"negative_int",
                                                     {"run", "--cpu", "-3", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.cpu, -3); }},
                                           ParseCase{"changed_even_at_default",
                                                     {"run", "--cpu=0", "x"},
                                                     [](const Opts& o) { EXPECT_TRUE(o.cpuChanged); }},
                                           ParseCase{"list_csv_records",
                                                     {"run", "--store", "a,b", "--store", "\"c,d\",e", "x"},
                                                     [](const Opts& o) {
                                                       // Each occurrence is read as one CSV record and
                                                       // appended to the list. The first gives a and b; in
                                                       // the second the quotes protect the comma, giving
                                                       // "c,d" and e, so four entries result.
                                                       EXPECT_EQ(o.stores, (Strings{"a", "b", "c,d", "e"}));
                                                     }},
                                           ParseCase{"list_quote_escapes",
                                                     {"run", "--store=\"say \"\"hi\"\"\",,z", "x"},
                                                     [](const Opts& o) {
                                                       // The shell-level value is "say ""hi""",,z. Inside
                                                       // quotes a doubled quote stands for one quote, and
                                                       // the two commas in a row enclose an empty field
                                                       // that is kept, not skipped.
                                                       EXPECT_EQ(o.stores, (Strings{"say \"hi\"", "", "z"}));
                                                     }},
                                           ParseCase{"list_empty_value",
                                                     {"run", "--store=", "x"},
                                                     [](const Opts& o) { EXPECT_TRUE(o.stores.empty()); }},
                                           ParseCase{"bool_bare",
                                                     {"run", "--container", "x"},
                                                     [](const Opts& o) { EXPECT_TRUE(o.container); }},
                                           ParseCase{"bool_bare_takes_no_value",
                                                     {"run", "--container", "false"},
                                                     [](const Opts& o) {
                                                       // A boolean takes a value only when attached with
                                                       // '='. Here the flag is simply turned on and the
                                                       // word false becomes an argument; --container=false
                                                       // is the way to turn it off.
                                                       EXPECT_TRUE(o.container);
                                                       EXPECT_EQ(o.args, Strings{"false"});
                                                     }},
                                           ParseCase{"bool_equals_false",
                                                     {"run", "--container=false", "x"},
                                                     [](const Opts& o) { EXPECT_FALSE(o.container); }},
                                           ParseCase{"bool_equals_true",
                                                     {"run", "--container=true", "x"},
                                                     [](const Opts& o) { EXPECT_TRUE(o.container); }},
                                           ParseCase{"bool_shorthands_grouped",
                                                     {"run", "-vq", "x"},
                                                     [](const Opts& o) {
                                                       // -v needs no value, so the parser goes on to the
                                                       // next letter of the same word and treats q as
                                                       // another shorthand.
                                                       EXPECT_TRUE(o.verbose);
                                                       EXPECT_TRUE(o.quiet);
                                                     }},
                                           ParseCase{"grouped_then_value",
                                                     {"run", "-vreu", "x"},
                                                     [](const Opts& o) {
                                                       // The letters are read from the left: v is a boolean
                                                       // and sets verbose, then r needs a value and takes
                                                       // the rest of the word, "eu". A shorthand that needs
                                                       // a value therefore ends its group.
                                                       EXPECT_TRUE(o.verbose);
                                                       EXPECT_EQ(o.region, "eu");
                                                     }},
                                           ParseCase{"bare_value_flag_alone",
                                                     {"run", "--output", "x"},
                                                     [](const Opts& o) {
                                                       // x stays an argument even though it follows a
                                                       // string flag, because --output has a bare value.
                                                       // Compare --workdir, which would have consumed it.
                                                       EXPECT_EQ(o.output, "json");
                                                       EXPECT_EQ(o.args, Strings{"x"});
                                                     }},
                                           ParseCase{"bare_value_flag_attached",
                                                     {"run", "--output=yaml", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.output, "yaml"); }},
                                           ParseCase{"bare_value_short",
                                                     {"run", "-o", "x"},
                                                     [](const Opts& o) {
                                                       // The shorthand follows the same rule as the long
                                                       // form.
                                                       EXPECT_EQ(o.output, "json");
                                                       EXPECT_EQ(o.args, Strings{"x"});
                                                     }},
                                           ParseCase{"bare_value_short_equals",
                                                     {"run", "-o=csv", "x"},
                                                     [](const Opts& o) { EXPECT_EQ(o.output, "csv"); }},
                                           ParseCase{
                                               "double_dash_ends_flags",
                                               {"run", "--cpu", "2", "--", "ls", "-la", "--cpu", "3"},
                                               [](const Opts& o) {
                                                 // The first "--" is dropped and everything after it
                                                 // is passed on unread. The later --cpu 3 is
                                                 // therefore an argument, and cpu keeps the 2 that
                                                 // was given before the separator.
                                                 EXPECT_EQ(o.cpu, 2);
                                                 EXPECT_EQ(o.args, (Strings{"ls", "-la", "--cpu", "3"}));
                                               }},
                                           ParseCase{"single_dash_is_argument",
                                                     {"run", "cat", "-"},
                                                     [](const Opts& o) {
                                                       // A lone dash has no flag letter and is passed on,
                                                       // so programs that use it for standard input can
                                                       // receive it.
                                                       EXPECT_EQ(o.args, (Strings{"cat", "-"}));
                                                     }},
                                           ParseCase{"flag_before_command_name",
                                                     {"--cpu", "4", "run", "x"},
                                                     [](const Opts& o) {
                                                       // To find the command, the search has to step over
                                                       // --cpu and also over its value; otherwise 4 would
                                                       // be taken for the command name. The flag is then
                                                       // parsed by run, which defines it, although it was
                                                       // written before run.
                                                       EXPECT_EQ(o.cpu, 4);
                                                       EXPECT_EQ(o.args, Strings{"x"});
                                                     }},
                                           ParseCase{"subcommand_flag_before_its_name",
                                                     {"cluster", "--id", "5", "status", "READY"},
                                                     [](const Opts& o) {
                                                       // The same holds one level down: --id belongs to
                                                       // status but is written before that name, and 5 must
                                                       // not be mistaken for a subcommand of cluster. READY
                                                       // is left as the argument.
                                                       EXPECT_EQ(o.cpu, 5);
                                                       EXPECT_EQ(o.args, Strings{"READY"});
                                                     }},
                                           ParseCase{"command_word_equal_to_subcommand_name",
                                                     {"run", "cluster", "status"},
                                                     [](const Opts& o) {
                                                       // Once run is chosen its remaining words are
                                                       // arguments, even where they match other commands in
                                                       // the tree, because run has no children of its own.
                                                       EXPECT_EQ(o.args, (Strings{"cluster", "status"}));
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  Strings argv;
  // The whole of stderr, including the final newline, so additional lines such as a usage text
  // would fail the comparison.
  std::string stderrText;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// A parse error must exit with 1, keep stdout empty so that a consumer of the output sees no error
// text there, and stop before the Run callback is called.
TEST_P(ParseErrors, PrintsErrorAndFails) {
  Tree t;
  iostreams::TestStreams ts;
  EXPECT_EQ(t.root->Execute(GetParam().argv, ts.io), 1);
  EXPECT_EQ(ts.err.str(), GetParam().stderrText);
  EXPECT_EQ(ts.out.str(), "");
  EXPECT_FALSE(t.o.ran);
}

// For shorthands the message shows the letters not yet consumed: in -vx the v is accepted first,
// so the error names -x, while -la fails on its first letter and is shown whole. Rejected values
// are quoted with inner quotes escaped. CSV columns count from 1: in a"b the stray quote is at
// column 2, and for the unclosed "ab, three characters long, the error is at column 4, just past
// the end.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrors,
    ::testing::Values(
        ErrorCase{"unknown_long", {"run", "--nope", "x"}, "Error: unknown flag: --nope\n"},
        ErrorCase{"unknown_long_with_value", {"run", "--nope=1"}, "Error: unknown flag: --nope\n"},
        ErrorCase{"unknown_short", {"run", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
        ErrorCase{"unknown_short_in_group", {"run", "-vx"}, "Error: unknown shorthand flag: 'x' in -x\n"},
        ErrorCase{"program_flag_without_separator",
                  {"run", "ls", "-la"},
                  "Error: unknown shorthand flag: 'l' in -la\n"},
        ErrorCase{
            "missing_long_value", {"run", "x", "--workdir"}, "Error: flag needs an argument: --workdir\n"},
        ErrorCase{"missing_short_value", {"run", "x", "-r"}, "Error: flag needs an argument: 'r' in -r\n"},
        ErrorCase{"bad_syntax", {"run", "---x"}, "Error: bad flag syntax: ---x\n"},
        ErrorCase{"bad_int",
                  {"run", "--cpu", "four", "x"},
                  "Error: invalid argument \"four\" for \"--cpu\" flag: expected an integer\n"},
        ErrorCase{"int_with_trailing_text",
                  {"run", "--cpu=4x", "x"},
                  "Error: invalid argument \"4x\" for \"--cpu\" flag: expected an integer\n"},
        ErrorCase{"int_overflow",
                  {"run", "--cpu=99999999999", "x"},
                  "Error: invalid argument \"99999999999\" for \"--cpu\" flag: value out of range\n"},
        ErrorCase{"bad_float",
                  {"run", "--ram", "lots", "x"},
                  "Error: invalid argument \"lots\" for \"--ram\" flag: expected a number\n"},
        ErrorCase{"bad_bool",
                  {"run", "--container=maybe", "x"},
                  "Error: invalid argument \"maybe\" for \"--container\" flag: expected true or "
                  "false\n"},
        ErrorCase{"bad_short_value_names_both_forms",
                  {"run", "-v=perhaps", "x"},
                  "Error: invalid argument \"perhaps\" for \"-v, --verbose\" flag: expected true "
                  "or false\n"},
        ErrorCase{"bad_csv",
                  {"run", "--store", "a\"b", "x"},
                  "Error: invalid argument \"a\\\"b\" for \"--store\" flag: parse error on column "
                  "2: bare \" in non-quoted field\n"},
        ErrorCase{"unterminated_csv_quote",
                  {"run", "--store", "\"ab", "x"},
                  "Error: invalid argument \"\\\"ab\" for \"--store\" flag: parse error on column "
                  "4: extraneous or missing \" in quoted field\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CSVRecord, ReadsOneRecord) {
  EXPECT_EQ(*ReadCSVRecord("a,b"), (Strings{"a", "b"}));
  // Empty input means no fields, which is why --store= gives an empty list. A single comma, by
  // contrast, separates two empty fields.
  EXPECT_EQ(*ReadCSVRecord(""), Strings{});
  EXPECT_EQ(*ReadCSVRecord(","), (Strings{"", ""}));
  // A newline inside quotes belongs to the field and does not end the record.
  EXPECT_EQ(*ReadCSVRecord("\"x\ny\",z"), (Strings{"x\ny", "z"}));
  EXPECT_EQ(*ReadCSVRecord(" a , b"), (Strings{" a ", " b"}));  // spaces are kept
  // After the closing quote only a comma or the end may follow, so the b makes the record invalid.
  // The failure is returned as a missing value, not thrown.
  EXPECT_FALSE(ReadCSVRecord("\"a\"b").has_value());
}

// Uses a FlagSet without any Command, to show its storage, change tracking and handling of wrong
// calls on their own.
TEST(FlagSet, GettersReadValuesAndRejectMisuse) {
  FlagSet fs;
  // String returns a reference to the flag's own storage, so the later Set is visible through it
  // without another lookup.
  std::string& region = fs.String("region", "us", "Region");
  fs.Int("cpu", 2, "CPUs");
  fs.StringSlice("store", {"a"}, "Stores");
  // Set takes text, as the command line would supply it, and tells through its result whether the
  // text was accepted.
  ASSERT_TRUE(fs.Set("region", "eu"));
  EXPECT_EQ(region, "eu");
  EXPECT_EQ(fs.GetString("region"), "eu");
  EXPECT_EQ(fs.GetInt("cpu"), 2);
  EXPECT_TRUE(fs.Changed("region"));
  EXPECT_FALSE(fs.Changed("cpu"));
  // An unknown name simply counts as unchanged here, whereas GetString throws for one.
  EXPECT_FALSE(fs.Changed("nonexistent"));
  ASSERT_TRUE(fs.Set("store", "b,c"));  // the first occurrence replaces the default
  // The text is split as a CSV record, and "a" is gone because it was merely the default.
  // Occurrences after the first add to the list instead.
  EXPECT_EQ(fs.GetStringSlice("store"), (Strings{"b", "c"}));
  // Asking for the wrong type or for an undefined flag is a mistake in the program, not in the
  // user's input, so it throws instead of returning an error to print.
  EXPECT_THROW(fs.GetInt("region"), std::logic_error);
  EXPECT_THROW(fs.GetString("nope"), std::logic_error);
  // A name can be defined once per set, even if the second definition has another type.
  EXPECT_THROW(fs.Bool("region", false, "again"), std::logic_error);
  // The long names differ, so the clash is on the shorthand: -x could not tell which of the two
  // flags was meant.
  EXPECT_THROW(fs.BoolP("other", 'x', false, ""); fs.BoolP("more", 'x', false, ""), std::logic_error);
}

}  // namespace
}  // namespace nimbrel::cli
