// The upload progress line on standard error.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "pkg/launch/progress.h"
#include "tests/support/scoped_env.h"

namespace nimbrel::launch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Columns of a line without escape sequences ("█" and "░" take one each).
int columns(const std::string& s) {
  // Counts the bytes that do not continue a UTF-8 sequence, so the three bytes of a block
  // character add one column.
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// 1048575 is one byte short of a MiB and would round to "1024.0 KiB"; the unit has to move up
// after rounding, which gives "1.0 MiB".
TEST(FormatBytesTest, BinaryUnits) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(1048575), "1.0 MiB");
  EXPECT_EQ(FormatBytes(12.3 * 1048576), "12.3 MiB");
  EXPECT_EQ(FormatBytes(1073741824), "1.0 GiB");
}

// The bar has 40 cells here, so half of the upload fills 20. A negative rate means it is not
// known, and the line then leaves it out.
TEST(RenderUploadLineTest, ShowsShareSizesAndRate) {
  std::string line = RenderUploadLine(512 * 1024, 1024 * 1024, 2.5 * 1048576, 100, false);
  EXPECT_EQ(line, "Uploading ████████████████████░░░░░░░░░░░░░░░░░░░░  50%  512.0 KiB / 1.0 MiB  2.5 MiB/s");
  EXPECT_EQ(RenderUploadLine(0, 100, -1, 60, false).find("/s"), std::string::npos);
}

// The line must stay narrower than the terminal: one that wraps could not be redrawn with a
// carriage return, which only goes back to the start of the last row. The percentage survives at
// every width tried, down to 30 columns.
TEST(RenderUploadLineTest, NeverWiderThanTheTerminal) {
  for (int width : {200, 80, 60, 40, 30}) {
    std::string line = RenderUploadLine(3 << 20, 9 << 20, 1 << 20, width, false);
    EXPECT_LT(columns(line), std::max(width, 26)) << width << ": " << line;
    EXPECT_THAT(line, HasSubstr(" 33%"));
  }
}

TEST(RenderUploadLineTest, ColourOnlyWhenAsked) {
  EXPECT_THAT(RenderUploadLine(1, 2, 1, 80, true), HasSubstr("\x1b[32m"));
  EXPECT_EQ(RenderUploadLine(1, 2, 1, 80, false).find('\x1b'), std::string::npos);
}

// The returned function points back at this object, so the clock must outlive the UploadProgress
// that uses it. Tests move time by changing t.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// The terminal facts come from the test streams; TERM must not say "dumb".
class UploadProgressTest : public ::testing::Test {
 protected:
  UploadProgressTest() { env_.Set("TERM", "xterm"); }
  nimbrel::testing::ScopedEnv env_;
};

// The stream does count as a terminal here, which leaves TERM as the only reason for silence.
TEST_F(UploadProgressTest, NothingOnADumbTerminal) {
  env_.Set("TERM", "dumb");
  iostreams::TestStreams ts;
  ts.io.ErrTTY = true;
  {
    // The inner block runs the destructor before the check, so output made while closing would be
    // noticed too.
    UploadProgress p(ts.io);
    p.Packing(3, 100);
    p.Update(10, 100);
  }
  EXPECT_EQ(ts.err.str(), "");
}

// TERM is "xterm" from the fixture and ErrTTY keeps its default, so silence comes from the stream
// alone.
TEST_F(UploadProgressTest, NothingWhenStandardErrorIsNotATerminal) {
  iostreams::TestStreams ts;
  {
    UploadProgress p(ts.io);
    p.Packing(3, 100);
    p.PackingDone();
    p.Update(10, 100);
    p.Update(100, 100);
  }
  EXPECT_EQ(ts.err.str(), "");
}

// Frames are drawn at 0 ms (10%), at 110 ms (30%) and at 120 ms (100%), which makes three carriage
// returns. The 20% update at 50 ms is dropped, while the final one ignores the interval.
TEST_F(UploadProgressTest, RedrawsInPlaceAtMostTenTimesASecondAndKeepsTheLastFrame) {
  iostreams::TestStreams ts;
  ts.io.ErrTTY = true;
  FakeClock clock;
  UploadProgress p(ts.io, clock.fn());

  p.Update(0, 1000);  // headers still going out: nothing yet
  EXPECT_EQ(ts.err.str(), "");
  p.Update(100, 1000);
  clock.t += 50ms;
  p.Update(200, 1000);  // too soon
  clock.t += 60ms;
  p.Update(300, 1000);
  clock.t += 10ms;
  p.Update(1000, 1000);  // the last frame is always drawn
  p.Update(1000, 1000);  // and only once
  p.Finish();

  std::string out = ts.err.str();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 3) << out;
  EXPECT_THAT(out, HasSubstr(" 10%"));
  EXPECT_THAT(out, HasSubstr(" 30%"));
  EXPECT_EQ(out.find(" 20%"), std::string::npos);
  // 1000 bytes in 120 ms is about 8333 B/s, or 8.1 KiB/s. The rate thus covers the whole upload,
  // not just the 700 bytes of the last 10 ms.
  EXPECT_TRUE(out.ends_with("1000 B / 1000 B  8.1 KiB/s\x1b[K\n")) << out;
}

// The closing return and erase come without a newline, so the upload bar can take over the same
// row.
TEST_F(UploadProgressTest, PackingLineIsErasedWhenDone) {
  iostreams::TestStreams ts;
  ts.io.ErrTTY = true;
  FakeClock clock;
  UploadProgress p(ts.io, clock.fn());
  p.Packing(1, 10);
  p.Packing(2, 20);  // too soon
  clock.t += 200ms;
  p.Packing(5, 3 << 20);
  p.PackingDone();
  EXPECT_EQ(ts.err.str(),
            "\rPacking workdir: 1 entry, 10 B\x1b[K\rPacking workdir: 5 entries, 3.0 MiB\x1b[K\r\x1b[K");
}

// Finish is never called here. The destructor has to end the line, or the next message would
// continue behind a half-filled bar.
TEST_F(UploadProgressTest, FinishEndsAnInterruptedBar) {
  iostreams::TestStreams ts;
  ts.io.ErrTTY = true;
  {
    UploadProgress p(ts.io);
    p.Update(10, 100);
  }
  EXPECT_TRUE(ts.err.str().ends_with("\x1b[K\n"));
}

}  // namespace
}  // namespace nimbrel::launch
