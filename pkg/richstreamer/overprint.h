#pragma once
// What a terminal shows for a line whose parts are separated by carriage
// returns. A progress bar (tqdm and its kin) redraws itself after a "\r"
// until it writes its line feed, so the stream delivers all its states as one
// line; printed as it is after the renderer's prefix, each "\r" would send the
// cursor back over that prefix. Overprint works the overwriting out on the
// text alone, so the display can print the result after its own prefix.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::richstreamer {

/// The text a terminal wide enough for it shows after writing `line` from
/// column 0. Each carriage return brings the cursor back to column 0 and
/// what follows overwrites from there, column by column (display widths:
/// wide characters take two columns, combining marks none; a byte that is
/// not UTF-8 takes one); what an earlier, longer part wrote beyond stays. A
/// tab moves to the next multiple of eight columns without writing, a
/// backspace one column back, and "ESC [ K" (0, 1 and 2) erases as on a
/// terminal. Other escape sequences and control characters take no column:
/// they are kept, before the character written after them. The result holds
/// no carriage return, backspace or erase sequence; the text between them
/// is not otherwise changed.
std::string Overprint(std::string_view line);

/// Length of the tags the platform puts before a job's output line ("Job 4: ",
/// "(task, pid=4121) ", or both), which are not the job's own text: its
/// carriage returns go back to the start of its output, after them. 0 when
/// the line starts with neither.
std::size_t SourceTagLength(std::string_view line);

}  // namespace nimbrel::richstreamer
