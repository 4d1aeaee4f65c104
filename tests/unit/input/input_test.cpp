/*
 * Plays typed keys into the real line editor and checks the answers, the placeholders and the
 * exact terminal bytes left behind. A script goes into a pipe before any editor opens, and one key
 * reader serves every editor of that script, so keys left over by one field are read by the next.
 * Prompts and editor drawing share ts.out, which lets a test compare their order. The last test
 * passes no runner and reads plain lines instead.
 */
#include "pkg/input/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/iostreams/iostreams.h"
#include "pkg/tui/terminal.h"
#include "pkg/validation/validation.h"

namespace nimbrel::input {
namespace {

// Writes the whole script before anyone reads, so it must fit in the pipe's buffer or the write
// would block. Closing the write end makes the reader see end of input after the last key instead
// of waiting. The caller owns the returned read end; -1 reports a failure.
int pipeWith(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  close(fds[1]);
  return fds[0];
}

// Keys typed in advance into a pipe; the runner drives the real editor loop
// over them and draws into the same output as the prompts.
class ScriptedKeys {
 public:
  explicit ScriptedKeys(const std::string& keys)
      : fd_(pipeWith(keys)), reader_(fd_, std::chrono::milliseconds(20)) {}
  ~ScriptedKeys() { close(fd_); }

  // The lambda keeps this object and the stream by reference, so both must outlive the AskFields
  // call. The placeholder is taken before and after the loop because a rejection replaces it while
  // the editor is open.
  EditorRunner Runner(std::ostream& out) {
    return [this, &out](tui::LineEditor& editor, const tui::SubmitHook& hook) {
      startPlaceholders.push_back(editor.Placeholder());
      auto result = tui::RunEditorLoop(reader_, out, editor, hook, false);
      endPlaceholders.push_back(editor.Placeholder());
      return result;
    };
  }

  std::vector<std::string> startPlaceholders;  // as each editor opened
  std::vector<std::string> endPlaceholders;    // as each editor closed

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from this descriptor.
  int fd_;
  tui::KeyReader reader_;
};

// Has no default, so Enter on an empty line reaches the validator as an empty string and is
// refused.
Field emailField() {
  return Field{.Key = "email",
               .Prompt = "Enter your email",
               .Validator = [](const std::string& s) { return validation::IsValidEmail(s); },
               .ErrorPrompt = "Please enter a valid email address"};
}

TEST(ResolveAnswer, SingleSpaceTrimAndDefault) {
  Field region{.Key = "region", .Prompt = "Enter the region", .Default = "us-east-1"};
  Field name{.Key = "name", .Prompt = "Enter your name"};
  struct Case {
    // A reference, so both fields have to be declared before the table and outlive it.
    const Field& field;
    std::string typed, answer;
  };
  for (const Case& c : std::vector<Case>{
           {region, "", "us-east-1"},
           {region, " ", ""},            // explicitly empty: no default
           {region, "  ", "us-east-1"},  // only a single space means empty
           {region, "  eu-west-1 \t", "eu-west-1"},
           {name, "", ""},
           {name, " ", ""},
           {name, " Ada Lovelace ", "Ada Lovelace"},
       }) {
    EXPECT_EQ(ResolveAnswer(c.typed, c.field), c.answer) << '"' << c.typed << '"';
  }
}

// The phrases are tried once each, "Enter the " then "Enter your " then "Enter ", and the first
// letter left is capitalised. "Enter the Enter size" becomes "Enter size", then "size", then
// "Size".
TEST(SummaryPrompt, DropsLeadingPhrasesInOrder) {
  struct Case {
    std::string prompt, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"Enter your email", "Email"},
           {"Enter your organization", "Organization"},
           {"Enter the region", "Region"},
           {"Enter cluster name", "Cluster name"},
           {"Enter the Enter your name", "Name"},
           {"Enter the Enter size", "Size"},
           {"Enter your Enter the x", "The x"},  // "Enter the " is checked first only
           {"Invitee Name", "Invitee Name"},
           {"number of nodes", "Number of nodes"},
           {"Enter your email (leave blank for a@b.io)", "Email (leave blank for a@b.io)"},
           {"", ""},
       }) {
    EXPECT_EQ(SummaryPrompt(c.prompt), c.shown) << c.prompt;
  }
}

TEST(AskFields, RejectedAnswerShowsCorrectionThenAcceptsAndSummarizes) {
  // Enter on the empty line is rejected, then a padded mixed-case address is
  // accepted as trimmed text; then a name with a blank inside.
  ScriptedKeys keys(
      "\rnot-an-address\r  Ada@Example.COM \r"
      "Ada Lovelace\r");
  iostreams::TestStreams ts;
  auto answers = AskFields(ts.io, {emailField(), Field{.Key = "name", .Prompt = "Enter your name"}},
                           keys.Runner(ts.out));
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (Answers{{"email", "Ada@Example.COM"}, {"name", "Ada Lovelace"}}));
  // Three submits for the email give one entry: a rejected answer stays in the same editor, and
  // only an accepted one opens the next.
  EXPECT_EQ(keys.startPlaceholders, (std::vector<std::string>{"Enter your email", "Enter your name"}));
  EXPECT_EQ(keys.endPlaceholders[0], "Invalid input. Please enter a valid email address");
  const std::string out = ts.out.str();
  // The correction was drawn as the placeholder of a cleared line.
  EXPECT_NE(out.find("\r> Invalid input. Please enter a valid email address\x1b[K"), std::string::npos)
      << out;
  // After the newline the cursor goes up one line and clears it, so the summary takes the place of
  // the typed line.
  EXPECT_NE(out.find("\n\x1b[1A\x1b[KEmail: Ada@Example.COM\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\x1b[1A\x1b[KName: Ada Lovelace\n")) << out;
}

TEST(AskFields, DefaultsPreMessagesAndExplicitEmpty) {
  // The first Enter submits nothing and takes the default; the space before the second asks for an
  // empty answer despite the default "a".
  ScriptedKeys keys("\r \r");
  iostreams::TestStreams ts;
  std::vector<Field> fields{
      Field{.Key = "region",
            .Prompt = "Enter the region",
            .Default = "us-east-1",
            .PreMessage = "Where to run"},
      Field{.Key = "zone", .Prompt = "Enter the zone", .Default = "a"},
  };
  auto answers = AskFields(ts.io, fields, keys.Runner(ts.out));
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(*answers, (Answers{{"region", "us-east-1"}, {"zone", ""}}));
  // With a default, the placeholder shows that value and the prompt moves to a line of its own
  // above the editor.
  EXPECT_EQ(keys.startPlaceholders, (std::vector<std::string>{"us-east-1", "a"}));
  const std::string out = ts.out.str();
  EXPECT_TRUE(out.starts_with("Where to run\nEnter the region (press ENTER for default)\n\r> us-east-1"))
      << out;
  EXPECT_NE(out.find("\x1b[1A\x1b[KRegion: us-east-1\nEnter the zone (press ENTER for default)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\x1b[1A\x1b[KZone: \n")) << out;
}

// The validator refuses an empty string, so the second Enter succeeds only because the default
// "10" is filled in before the check.
TEST(AskFields, DefaultStillAppliesAfterARejection) {
  ScriptedKeys keys("bad\r\r");
  iostreams::TestStreams ts;
  Field f{.Key = "size",
          .Prompt = "Enter the size",
          .Default = "10",
          .Validator = [](const std::string& s) { return s == "10" || s == "20"; },
          .ErrorPrompt = "10 or 20"};
  auto answers = AskFields(ts.io, {f}, keys.Runner(ts.out));
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->at("size"), "10");
}

TEST(AskFields, ALongCorrectionIsShownWhole) {
  ScriptedKeys keys("&\rok\r");
  iostreams::TestStreams ts;
  // Longer than a usual 80-column line, so cutting the text to such a width would make the search
  // below fail.
  const std::string longText(100, 'c');
  Field f{.Key = "org",
          .Prompt = "Enter your organization",
          .Validator = [](const std::string& s) { return s == "ok"; },
          .ErrorPrompt = longText};
  ASSERT_TRUE(AskFields(ts.io, {f}, keys.Runner(ts.out)).has_value());
  EXPECT_NE(ts.out.str().find("> Invalid input. " + longText + "\x1b[K"), std::string::npos) << ts.out.str();
}

TEST(AskFields, CancelInTheSecondFieldDiscardsEverything) {
  // A lone Escape and Ctrl-C. Each round needs new keys, since the pipe is used up by the round
  // before.
  for (std::string cancelKey : {"\x1b", "\x03"}) {
    ScriptedKeys keys("Ada\rhalf-typed" + cancelKey);
    iostreams::TestStreams ts;
    auto answers = AskFields(ts.io, {Field{.Key = "name", .Prompt = "Enter your name"}, emailField()},
                             keys.Runner(ts.out));
    // "Ada" was already accepted for the first field, yet no partial answers come back.
    EXPECT_FALSE(answers.has_value());
    EXPECT_TRUE(ts.out.str().ends_with("\n\nOperation cancelled.\n")) << ts.out.str();
  }
}

TEST(AskFields, WithoutATerminalAsksOnPlainPromptsReadingWholeLines) {
  // TestStreams are not terminals, so the real editor refuses to start.
  iostreams::TestStreams ts("  Ada Lovelace  \n\nwhatever\n");
  std::vector<Field> fields{
      Field{.Key = "name", .Prompt = "Enter your name", .PreMessage = "1. You"},
      Field{.Key = "region", .Prompt = "Enter the region", .Default = "us-east-1"},
      emailField(),  // no validator runs on the plain prompt
      Field{.Key = "after-end", .Prompt = "More", .Default = "d"},
  };
  // No runner is passed here. The four fields meet three lines: the first is trimmed, the blank
  // one gives the default, "whatever" is taken unchecked, and end of input gives "d".
  auto answers = AskFields(ts.io, fields);
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(
      *answers,
      (Answers{
          {"name", "Ada Lovelace"}, {"region", "us-east-1"}, {"email", "whatever"}, {"after-end", "d"}}));
  EXPECT_EQ(ts.out.str(),
            "1. You\nEnter your name: \nEnter the region (press ENTER for default)\nEnter the region: \n"
            "Enter your email: \nMore (press ENTER for default)\nMore: \n");
}

}  // namespace
}  // namespace nimbrel::input
