#include "pkg/htmlutil/htmlutil.h"

#include <gtest/gtest.h>

namespace nimbrel::htmlutil {
namespace {

constexpr const char* kGatewayPage = R"(<!DOCTYPE html>
<html>
<head><title>502 Bad Gateway</title>
<style>
body { color: red; }
</style>
<SCRIPT type="text/javascript">
var secret = "x";
</SCRIPT>
</head>
<body>
<h1>Bad   Gateway</h1>
<p class="msg">The server &amp; its	proxy said: &lt;nope&gt; &quot;502&quot;.<br/>Try&nbsp;again.</p>
<pre>trace &#x2F; id &#39;7&#39;</pre>
<ul><li>one</li><li>two</li></ul>
<p>&amp;lt;kept&amp;gt;</p>
</body></html>
)";

TEST(HTMLText, PageBecomesItsTextLines) {
  EXPECT_EQ(ConvertHTMLToText(kGatewayPage),
            "502 Bad Gateway\n"
            "Bad Gateway\n"
            "The server & its proxy said: <nope> \"502\".\n"
            "Try again.\n"
            "trace / id '7'\n"
            "one\n"
            "two\n"
            "&lt;kept&gt;");
}

TEST(HTMLText, TextWithoutTagsIsUnchanged) {
  EXPECT_EQ(ConvertHTMLToText(""), "");
  EXPECT_EQ(ConvertHTMLToText("  plain\n\n text &amp; more  "), "  plain\n\n text &amp; more  ");
  EXPECT_EQ(ConvertHTMLToText("a < b"), "a < b");
  EXPECT_EQ(ConvertHTMLToText("<b>bold</b>\n\n  x  "), "bold\nx");
}

TEST(HTMLText, DetectsHTMLPages) {
  struct Case {
    const char* text;
    bool html;
  } cases[] = {
      {kGatewayPage, true},
      {"  \n<HTML><b>x</b></HTML>", true},
      {"<!doctype HTML>", true},
      {"<div><TITLE>Oops</TITLE></div>", true},
      {"x <body> y", true},  // '<', '>' and a body tag, anywhere
      {"<div>only a fragment</div>", false},
      {R"({"detail":"Not <found>"})", false},
      {"plain text", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHTMLContent(c.text), c.html) << c.text;
}

TEST(HTMLText, FormatResponseBodyConvertsOnlyHTML) {
  EXPECT_EQ(FormatResponseBody(R"({"detail":"Invalid token"})"), R"({"detail":"Invalid token"})");
  EXPECT_EQ(FormatResponseBody("<html><body><p>Down</p><p>for maintenance</p></body></html>"),
            "Down\nfor maintenance");
}

}  // namespace
}  // namespace nimbrel::htmlutil
