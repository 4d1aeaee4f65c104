// The stream rendered to a file or pipe: no bar, no colour, but carriage
// returns and erase sequences of status lines written as they are.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pkg/iostreams/iostreams.h"
#include "pkg/richstreamer/linereader.h"
#include "pkg/richstreamer/richstreamer.h"

namespace nimbrel::richstreamer {
namespace {

// Wraps text in the tags and double quotes that the payload parser needs; a payload without the
// quotes yields no status.
std::string payload(std::string_view inner) {
  return "<sky-payload>\"" + std::string(inner) + "\"</sky-payload>";
}

// A launch followed by a job, as the server streams it.
const std::string kLaunchAndJob =
    "Creating cluster nimbrel-org-12-clst-345 (1x g5.xlarge, aws us-west-2)\r\n" +
    payload("<rich_init>[bold cyan]Launching on AWS us-west-2[/]</rich_init>") + "\n" +
    payload("<rich_update>[bold cyan]Instance is up.[/]</rich_update>") + "\n" +
    payload("<rich_exit></rich_exit>") + "\n" + "  \u2713 Cluster launched: nimbrel-org-12-clst-345\n" +
    "INFO: Syncing workdir (12 files)\n" + "WARNING: Spot capacity is low in us-west-2a\n" +
    "WARN:\tdisk 91% full\n" + "   \t  \n" + payload("<rich_start><dim>Job submitted</dim></rich_start>") +
    "\n" + "Job 77: (task, pid=4121) Traceback: ValueError: learning rate must be positive\n" +
    "(task, pid=4121) epoch 1/3\tloss=0.52\n" +
    payload("<rich_update>[green]Streaming[/] logs</rich_update>") + "\n" +
    payload("<rich_update>[bold cyan][/]</rich_update>") + "\n" + "Job 78: finished\n" +
    "Job finished (status: SUCCEEDED)\n" + payload("<rich_update></rich_update>");  // last line, no line feed

// A status is written without a line feed, so whatever comes next starts with "\r": another status
// also ends in "\x1b[K" to clear leftovers, a log line does not. The exit payload, the empty span
// and the blank line write nothing. A tab in a warning becomes four spaces, while the one in the
// epoch line stays. The last payload has no line feed in the input, yet it is shown and closed
// with one.
const std::string kLaunchAndJobRendered =
    "Creating cluster nimbrel-org-12-clst-345 (1x g5.xlarge, aws us-west-2)\n"
    "| Launching on AWS us-west-2"
    "\r+ Instance is up.\x1b[K"
    "\r\u2713 Cluster launched: nimbrel-org-12-clst-345\n"
    "I  Syncing workdir (12 files)\n"
    "W WARNING: Spot capacity is low in us-west-2a\n"
    "W WARN:    disk 91% full\n"
    "> <dim>Job submitted</dim>"
    "\r! Job 77: (task, pid=4121) Traceback: ValueError: learning rate must be positive\n"
    "(task, pid=4121) epoch 1/3\tloss=0.52\n"
    "+ Streaming"
    "\rJob 78: finished\n"
    "Job finished (status: SUCCEEDED)\n"
    "+ Updating\n";

// Covers rendering and outcome in one pass. The job id is 77 although "Job 78" follows, since the
// first id found is kept.
TEST(PlainStream, RendersARealisticStreamByteForByte) {
  iostreams::TestStreams ts;
  std::istringstream body(kLaunchAndJob);
  auto result = StreamRealtime(ts.io, body, {});
  // Has to be an ASSERT, because the result is dereferenced below.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ts.out.str(), kLaunchAndJobRendered);
  EXPECT_EQ(*result, (JobResult{.Success = true, .ClusterID = "345", .JobID = "77", .FinalStatus = "SUCCEEDED"}));
}

TEST(PlainStream, ChunkBoundariesDoNotMatter) {
  // Size 1 splits every "\r\n", every tag and the three-byte check mark across chunks; 4096 is
  // larger than the body and delivers it in one call.
  for (std::size_t size : {1, 2, 7, 64, 4096}) {
    iostreams::TestStreams ts;
    auto result = StreamRealtime(ts.io,
                                 [&](const ChunkSink& sink) -> Result<void> {
                                   // The source stops as soon as the sink returns false; returning
                                   // the empty result afterwards reports that the transport itself
                                   // had no error.
                                   for (std::size_t i = 0; i < kLaunchAndJob.size(); i += size)
                                     if (!sink(std::string_view(kLaunchAndJob).substr(i, size))) break;
                                   return {};
                                 },
                                 {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ts.out.str(), kLaunchAndJobRendered) << "chunks of " << size;
  }
}

// The smallest run of the status line's states: opened by A, rewritten by B with an erase to the
// end of the line, then overwritten by a log line that ends with a line feed.
TEST(PlainStream, StatusLinesRewriteInPlaceUntilALogLine) {
  iostreams::TestStreams ts;
  std::istringstream body(payload("<rich_init>[bold cyan]A[/]</rich_init>") + "\n" +
                          payload("<rich_update>[bold cyan]B[/]</rich_update>") + "\n" + "done\n");
  ASSERT_TRUE(StreamRealtime(ts.io, body, {}).has_value());
  EXPECT_EQ(ts.out.str(), "| A\r+ B\x1b[K\rdone\n");
}

TEST(PlainStream, ColourWhenStandardOutputTakesIt) {
  // Colour follows the stream facts, not the mode: a colour-capable pipe in a
  // test is enough to see the sequences.
  iostreams::TestStreams ts;
  // Only Color is set and OutTTY is not, so the lines gain colour sequences while the bar and the
  // "\r\x1b[K" before each printed line stay absent.
  ts.io.Color = true;
  std::istringstream body(payload("<rich_update>[bold cyan]Syncing[/]</rich_update>") + "\n" +
                          "ValueError\n  \u2713 ok\nINFO: x\nWARN: y\nWARNING:\tz\nplain\ttext\n");
  ASSERT_TRUE(StreamRealtime(ts.io, body, {}).has_value());
  // The reset comes before the line feed, so no colour runs into the next line. Plain text gets no
  // sequence and keeps its tab.
  EXPECT_EQ(ts.out.str(),
            "+ \x1b[1;36mSyncing\x1b[0m"
            "\r\x1b[31m! ValueError\x1b[0m\n"
            "\x1b[32m\u2713 ok\x1b[0m\n"
            "\x1b[34mI  x\x1b[0m\n"
            "\x1b[33mW WARN: y\x1b[0m\n"
            "\x1b[33mW WARNING:    z\x1b[0m\n"
            "plain\ttext\n");
}

// A line over the limit must neither end the stream nor hide what follows: the pieces come out as
// separate lines, here max bytes of x and then 10 of y, and the final status after them still sets
// Success.
TEST(PlainStream, TooLongLineIsShownInPiecesAndTheStreamGoesOn) {
  iostreams::TestStreams ts;
  const std::size_t max = LineReader::kMaxLineBytes;
  std::string body = payload("<rich_init>Working</rich_init>") + "\nJob 5: ok\n" + std::string(max, 'x') +
                     std::string(10, 'y') + "\nJob finished (status: SUCCEEDED)\n";
  std::istringstream in(body);
  auto result = StreamRealtime(ts.io, in, {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(ts.out.str(), "| Working\rJob 5: ok\n" + std::string(max, 'x') + "\n" + std::string(10, 'y') +
                              "\nJob finished (status: SUCCEEDED)\n");
}

// The page is refused before anything is written, hence the empty output. The second page starts
// with an empty line and indents its tag, so leading blanks must not hide it, and the success
// phrase inside it must not count as a result.
TEST(PlainStream, AnHTMLPageIsNotRenderedAsALog) {
  for (std::string page : {"<!DOCTYPE html>\n<html><body>Sign in</body></html>\n",
                           "\n  <html lang=\"en\">\n<p>Job finished (status: SUCCEEDED)</p>\n"}) {
    iostreams::TestStreams ts;
    std::istringstream in(page);
    auto result = StreamRealtime(ts.io, in, {});
    ASSERT_FALSE(result.has_value()) << page;
    EXPECT_EQ(result.error(), "the answer is an HTML page, not a live log (is NCP_URL the platform's address?)");
    EXPECT_EQ(ts.out.str(), "");
  }
  // A log that mentions a page later is a log.
  iostreams::TestStreams ts;
  // Here a log line comes first, so the later tag is ordinary text and the status line after it
  // still decides the outcome.
  std::istringstream in("Job 1: fetching\n<html>\nJob finished (status: SUCCEEDED)\n");
  auto result = StreamRealtime(ts.io, in, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Success);
}

// Drives LiveStream directly, because the failure has to arrive while a status line is open and a
// log line is half received.
TEST(PlainStream, TransportFailureClosesTheStatusLineAndIsReturned) {
  iostreams::TestStreams ts;
  LiveStream stream(ts.io, {});
  EXPECT_TRUE(stream.Feed(payload("<rich_init>Launching</rich_init>") + "\nJob 9: sta"));
  // Fail hands the message back unchanged as the error and writes the line feed that ends the open
  // "| Launching".
  auto result = stream.Fail("connection reset by peer");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "connection reset by peer");
  // The half line is not shown as if it were complete.
  EXPECT_EQ(ts.out.str(), "| Launching\n");
}

TEST(LineReader, SplitsLinesLikeTheServerMeansThem) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // A final line feed ends its line and does not start an empty one, so "a\nb\n" gives two lines,
  // while "\n\n" gives two empty ones and no input gives none.
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only the carriage return before the line feed goes
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    LineReader r;
    std::vector<std::string> got;
    auto add = [&](std::string_view l) { got.emplace_back(l); };
    r.Feed(c.input, add);
    // Finish hands over text that no line feed ended, such as the b of "a\r\nb", and drops a
    // carriage return at its end, so "last\r" gives "last".
    r.Finish(add);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.input);
  }
}

TEST(LineReader, LongLinesComeInPiecesOfTheLongestLineWithBoundedMemory) {
  const std::size_t max = LineReader::kMaxLineBytes;
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::size_t> want;  // sizes of the lines handed over
  };
  // The return counts towards the limit until it is dropped. With max letters before it, the cut
  // falls ahead of the return and an empty second piece remains; with max - 1 letters everything
  // fits in one piece. The euro sign starts at offset max - 1 and would need two bytes too many,
  // so it moves whole to the next piece: 3 bytes plus b make 4. A run of \x80 bytes offers no
  // character start to move back to, so the cut stays at the limit.
  const Case cases[] = {
      {"longest line whole", std::string(max, 'a') + "\n", {max}},
      {"one byte more", std::string(max + 1, 'a') + "\n", {max, 1}},
      {"three pieces", std::string(2 * max + 5, 'a') + "\n", {max, max, 5}},
      {"no line feed at the end", std::string(max + 7, 'a'), {max, 7}},
      {"carriage return past the limit", std::string(max, 'a') + "\r\n", {max, 0}},
      {"carriage return within the limit", std::string(max - 1, 'a') + "\r\n", {max - 1}},
      // A character that would straddle the cut moves to the next piece.
      {"UTF-8 kept whole", std::string(max - 1, 'a') + euro + "b\n", {max - 1, 4}},
      {"not UTF-8: cut at the limit", std::string(max - 4, 'a') + std::string(8, '\x80') + "\n", {max, 4}},
  };
  for (const auto& c : cases) {
    // Small chunks make a line grow over many Feed calls; the large size hands over far more in
    // each call. The pieces must not depend on which is used.
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
      LineReader r;
      std::vector<std::size_t> got;
      std::string joined;
      std::size_t maxPending = 0;
      auto add = [&](std::string_view l) {
        got.push_back(l.size());
        joined.append(l);
      };
      for (std::size_t i = 0; i < c.input.size(); i += chunk) {
        r.Feed(std::string_view(c.input).substr(i, chunk), add);
        // Sampled after each Feed, so the bound checked below is on what the reader holds between
        // calls, not on the size of a chunk.
        maxPending = std::max(maxPending, r.Pending());
      }
      r.Finish(add);
      EXPECT_EQ(got, c.want) << c.name << ", chunks of " << chunk;
      EXPECT_LE(maxPending, max) << c.name;
      // Nothing lost: the pieces put together are the line.
      std::string line = c.input;
      // The longer ending is tested first: a line ending in "\r\n" also ends in "\n", and removing
      // only that would leave a return the reader has dropped.
      if (line.ends_with("\r\n")) line.resize(line.size() - 2);
      else if (line.ends_with("\n")) line.pop_back();
      EXPECT_EQ(joined, line) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::richstreamer
