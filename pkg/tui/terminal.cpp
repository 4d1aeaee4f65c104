/*
 * Runs the line editor and the hidden prompt on real descriptors. KeyReader feeds bytes from poll
 * and read to its decoder and hands out finished keys; RunEditorLoop passes them to the editor and
 * redraws after each one. RunLineEditor adds the terminal checks, raw mode and the window width
 * around that loop. ReadHiddenLine uses none of this: it turns echo off and reads the line itself.
 */
#include "pkg/tui/terminal.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/tui/rawmode.h"
#include "pkg/tui/utf8.h"

namespace nimbrel::tui {
namespace {

// Redraws the editor's line in place and puts the cursor where it belongs.
void draw(std::ostream& out, const LineEditor& editor, bool styled) {
  EditorView view = editor.View(styled);
  // Clearing to the end of the line wipes what a longer previous frame left behind.
  std::string frame = "\r" + view.line + "\x1b[K\r";
  // Terminals take a count of 0 as 1, so column 0 must send no move.
  if (view.cursorColumn > 0) frame += fmt::format("\x1b[{}C", view.cursorColumn);
  out << frame << std::flush;
}

}  // namespace

Result<std::optional<Key>> KeyReader::Next() {
  for (;;) {
    // Keys already decoded go out before any wait, since one read can bring several.
    if (auto key = decoder_.Pop()) return key;
    if (atEnd_) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    // A half-received sequence waits only for the Esc timeout; otherwise poll waits without limit.
    int timeout = decoder_.Pending() ? static_cast<int>(escTimeout_.count()) : -1;
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("waiting for a key: {}", std::strerror(errno)));
    }
    if (ready == 0) {
      decoder_.Flush();
      continue;
    }
    char buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO)
        n = 0;  // the terminal hung up
      else
        return Fail(fmt::format("reading a key: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // Flushed keys are still popped on the next turns, before the end is reported.
      atEnd_ = true;
      decoder_.Flush();
      continue;
    }
    decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Result<EditResult> RunEditorLoop(KeyReader& keys, std::ostream& out, LineEditor& editor,
                                 const SubmitHook& onSubmit, bool styled) {
  draw(out, editor, styled);
  for (;;) {
    auto key = keys.Next();
    if (!key) {
      out << "\n" << std::flush;
      return Fail(key.error());
    }
    EditAction action = *key ? editor.HandleKey(**key) : EditAction::Cancel;
    // A refused submit counts as no action, so the redraw below shows what the hook changed and
    // editing goes on.
    if (action == EditAction::Submit && onSubmit && !onSubmit(editor)) action = EditAction::None;
    draw(out, editor, styled);
    if (action == EditAction::None) continue;
    out << "\n" << std::flush;
    if (action == EditAction::Cancel) return EditResult{EditOutcome::Cancelled, {}};
    return EditResult{EditOutcome::Submitted, editor.Text()};
  }
}

// The window width leaves the last column free: 80 columns and the prompt "> " leave 77 for text.
Result<EditResult> RunLineEditor(iostreams::IOStreams& io, LineEditor& editor, const SubmitHook& onSubmit) {
  if (!io.InTTY || !io.OutTTY || io.InFd < 0) return Fail("standard input and output must be a terminal");
  if (iostreams::DumbTerminal()) return Fail("the terminal cannot move the cursor (TERM=dumb)");
  auto raw = RawMode::Enter(io.InFd);
  if (!raw) return Fail(raw.error());
  // Keep the whole line on one row so redrawing after "\r" stays on it.
  editor.SetMaxColumns(io.TerminalWidth() - DisplayWidth(editor.Prompt()) - 1);
  KeyReader keys(io.InFd);
  auto result = RunEditorLoop(keys, io.Out, editor, onSubmit, io.Color);
  raw->Restore();
  return result;
}

Result<std::string> ReadHiddenLine(iostreams::IOStreams& io, std::string_view prompt) {
  if (!io.InTTY || io.InFd < 0) {
    io.Out << prompt << std::flush;
    std::string line;
    if (!std::getline(io.In, line)) return Fail("end of input");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  io.Out.flush();
  auto echoOff = EchoOff::Enter(io.InFd);
  if (!echoOff) return Fail(echoOff.error());
  io.Out << prompt << std::flush;  // only now: what is typed after it is not echoed
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the line feed is taken from later reads.
    ssize_t n = read(io.InFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("reading from the terminal: {}", std::strerror(errno)));
    if (n == 0) {
      // An end of input after some characters still returns them as a line.
      if (line.empty()) return Fail("end of input");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace nimbrel::tui
