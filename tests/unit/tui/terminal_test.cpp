/*
 * Runs the editor loop and the hidden-line reader without a real terminal. A pipe plays the
 * keyboard: KeyReader turns its bytes into keys, RunEditorLoop passes them to a LineEditor, and a
 * string stream collects the drawn frames. Input is written before the loop starts, so a single
 * thread is enough as long as it fits the pipe's buffer.
 */
#include "pkg/tui/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/iostreams/iostreams.h"

namespace nimbrel::tui {
namespace {

// A pipe standing in for the keyboard.
class Keyboard {
 public:
  // EXPECT is used because gtest's ASSERT macros return from the function and do not compile in a
  // constructor.
  Keyboard() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Keyboard() {
    close(read_);
    // Close may have run already; closing the number again could hit a descriptor opened since.
    if (write_ >= 0) close(write_);
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(write_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  // With the write end gone, the reader gets the bytes still in the pipe and then end of input.
  void Close() {
    close(write_);
    write_ = -1;
  }
  // The descriptor stays owned by Keyboard, so the keyboard is declared before the KeyReader that
  // uses it and outlives it.
  int fd() const { return read_; }

 private:
  int read_ = -1, write_ = -1;
};

TEST(EditorLoop, SubmitsTheEditedTextAndEndsTheLine) {
  Keyboard kb;
  // Two Lefts after "helo" put the cursor behind "he"; the "l" makes "hello", End jumps to the end
  // and "!" completes the text.
  kb.Type("helo\x1b[D\x1b[Dl\x1b[F!\r");
  KeyReader keys(kb.fd());
  LineEditor ed(LineEditorOptions{.placeholder = "name"});
  std::ostringstream out;
  auto r = RunEditorLoop(keys, out, ed, {}, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->outcome, EditOutcome::Submitted);
  EXPECT_EQ(r->text, "hello!");
  // First frame shows the placeholder with the cursor after the prompt; the
  // last frame shows the text and the output ends on a fresh line.
  EXPECT_TRUE(out.str().starts_with("\r> name\x1b[K\r\x1b[2C\r")) << testing::PrintToString(out.str());
  // The cursor is placed by a move right from column 0: 2 for the bare prompt, 8 for the prompt
  // plus the six characters of "hello!".
  EXPECT_TRUE(out.str().ends_with("\r> hello!\x1b[K\r\x1b[8C\n")) << testing::PrintToString(out.str());
}

TEST(EditorLoop, LoneEscCancelsAfterTheTimeout) {
  Keyboard kb;
  kb.Type("abc\x1b");
  // The pipe stays open, so only this short timeout can decide that the ESC is a key of its own.
  KeyReader keys(kb.fd(), std::chrono::milliseconds(20));
  LineEditor ed;
  std::ostringstream out;
  auto r = RunEditorLoop(keys, out, ed, {}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, EditOutcome::Cancelled);
  EXPECT_EQ(r->text, "");
}

TEST(EditorLoop, CtrlCAndEndOfInputCancel) {
  // The second input holds no cancelling key: end of input alone cancels, and the unsent "abc" is
  // not submitted.
  for (std::string input : {"abc\x03", "abc"}) {
    Keyboard kb;
    kb.Type(input);
    kb.Close();
    KeyReader keys(kb.fd());
    LineEditor ed;
    std::ostringstream out;
    auto r = RunEditorLoop(keys, out, ed, {}, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome, EditOutcome::Cancelled) << testing::PrintToString(input);
  }
}

TEST(EditorLoop, RejectedSubmissionKeepsEditingWithTheNewPlaceholder) {
  Keyboard kb;
  // Both answers are in the pipe from the start, so keys behind the first Enter must survive the
  // refusal.
  kb.Type("bad\rgood\r");
  KeyReader keys(kb.fd());
  LineEditor ed(LineEditorOptions{.placeholder = "Enter your email"});
  std::ostringstream out;
  int calls = 0;
  auto r = RunEditorLoop(
      keys, out, ed,
      [&](LineEditor& e) {
        ++calls;
        // True accepts the line. On false the loop goes on with the editor as the callback leaves
        // it, hence the Clear before the new placeholder.
        if (e.Text() == "good") return true;
        e.Clear();
        e.SetPlaceholder("Invalid input. Please try again");
        return false;
      },
      false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->text, "good");
  EXPECT_NE(out.str().find("\r> Invalid input. Please try again\x1b[K"), std::string::npos);
  // Only the accepted line ends the editor: one line feed in all.
  std::string written = out.str();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST(EditorOnTerminal, RefusesWhenNotATerminal) {
  iostreams::TestStreams ts;
  LineEditor ed;
  auto r = RunLineEditor(ts.io, ed);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(ts.out.str().empty());
}

TEST(HiddenLine, ReadsOneLineFromAPipeOrFile) {
  // The line end is removed, "\r\n" as well as "\n", and one call takes one line, leaving "next"
  // for the following call.
  iostreams::TestStreams ts("s3cr3t pass\r\nnext\n");
  auto first = ReadHiddenLine(ts.io);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "s3cr3t pass");
  EXPECT_EQ(*ReadHiddenLine(ts.io), "next");
  auto end = ReadHiddenLine(ts.io);
  ASSERT_FALSE(end.has_value());
  // Running out of input is an error, so it cannot be mistaken for an empty answer.
  EXPECT_EQ(end.error(), "end of input");
  EXPECT_TRUE(ts.out.str().empty());  // nothing echoed
  iostreams::TestStreams prompted("pw\n");
  EXPECT_EQ(*ReadHiddenLine(prompted.io, "Password: "), "pw");
  EXPECT_EQ(prompted.out.str(), "Password: ");
}

}  // namespace
}  // namespace nimbrel::tui
