/*
 * Checks the HTML and plain-text conversions and the Unicode trimming against literal results,
 * including unclosed tags, comments and quoted ">" characters.
 */
#include <gtest/gtest.h>

#include "message/text_form.h"

namespace pelgo::text_form {
namespace {

TEST(HtmlToText, MarkupDroppedBlocksKept) {
  struct Case {
    std::string_view html, text;
  };
  // References are decoded once, so "&amp;amp;" leaves "&amp;". NUL and values above 10FFFF become
  // the replacement character, and unknown names stay as written.
  const Case cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"a<br>b<br/><br><br><br>c", "a\nb\n\nc"},
      {"<b>bold</b>   and\n\tspaced", "bold and spaced"},
      {"<table><tr><td>x</td><td>y</td></tr></table>", "x y"},
      {"&lt;tag&gt; &amp;amp; &#65;&#x42; &copy; &unknown; & alone", "<tag> &amp; AB \u00a9 &unknown; & alone"},
      {"&#0; &#x110000;", "\ufffd \ufffd"},
      {"<head><title>T</title><style>p{}</style></head><script>if (a<b) x();</script>body", "body"},
      {"<SCRIPT type=x>a</ScRiPt>after", "after"},
      {"<!-- <p>hidden</p> -->shown", "shown"},
      {"<a href=\"x>y\" title='>'>link</a>", "link"},
      {"1 < 2", "1 < 2"},
      {"<p>unclosed <b", "unclosed"},
      {"<style>never closed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

TEST(TextToHtml, EscapedWithLineBreaks) {
  // CRLF and a bare line feed each give one tag, and the last line gets none.
  EXPECT_EQ(text_to_html("a < b & \"c\"\r\nnext\nlast"), "a &lt; b &amp; &quot;c&quot;<br>\nnext<br>\nlast");
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00a0\u2003 x y \t\u3000"), "x y");
  EXPECT_EQ(trim("\u00e9"), "\u00e9");  // a letter whose bytes resemble nothing
  // Text made of white space alone trims to an empty view.
  EXPECT_EQ(trim(" \u2028"), "");
}

}  // namespace
}  // namespace pelgo::text_form
