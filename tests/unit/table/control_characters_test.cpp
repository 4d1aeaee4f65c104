// Cells hold server data: control characters are shown as escapes, and the
// columns are measured on what is shown.
#include <gtest/gtest.h>

#include "pkg/table/table.h"

namespace nimbrel::table {
namespace {

TEST(TableControlCharacters, AreEscapedAndMeasuredAsShown) {
  Writer w(Options{.style = Style::Plain});
  w.SetHeader({"name", "status"});
  w.Append({"evil\x1b]0;title\x07", "READY"});
  w.Append({"tab\there", "a\rb"});
  w.Append({"\xc2\x9b" "2J", "bad\xff"});
  EXPECT_EQ(w.String(),
            "NAME                  STATUS\n"
            "evil\\x1b]0;title\\x07  READY\n"
            "tab\\there             a\\rb\n"
            "\\u009b2J              bad\\xff\n");
}

TEST(TableControlCharacters, LineBreaksInCellsStayLineBreaks) {
  Writer w(Options{.style = Style::Bordered, .wrap = false});
  w.Append({"one\ntwo\x1b[K"});
  EXPECT_EQ(w.String(), "  one\n  two\\x1b[K\n");
}

}  // namespace
}  // namespace nimbrel::table
