// message/text_form.h: the plain-text and HTML forms of a body, and the
// white-space rules the records use. Private to the folder.
#pragma once

#include <string>
#include <string_view>

namespace pelgo::text_form {

// Readable plain text of an HTML document: markup, scripts and styles
// dropped, block elements ending lines, character references decoded.
std::string html_to_text(std::string_view html);

// Plain text shown as HTML: escaped, line breaks kept.
std::string text_to_html(std::string_view text);

// Unicode white space (the White_Space property) at both ends removed;
// the text is assumed valid UTF-8.
std::string_view trim(std::string_view text);

// The length of the Unicode white-space character at text[i], 0 when
// there is none.
std::size_t space_at(std::string_view text, std::size_t i);

}  // namespace pelgo::text_form
