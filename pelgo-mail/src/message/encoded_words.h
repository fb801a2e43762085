// message/encoded_words.h: header text with its RFC 2047 encoded words
// decoded. Private to the folder.
//
// The MIME parser joins the encoded text of neighbouring words before it
// decodes, so a base64 word ending in "=" padding ends the decoding there;
// here each word is decoded on its own, and only the decoded bytes of
// neighbours in one charset are joined (a character split between two
// words still reads).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelgo::mime {

// Unfolded, every encoded word decoded, white space between two encoded
// words dropped; text outside them kept (8-bit text not in UTF-8 read as
// the parser reads it). Valid UTF-8, not trimmed.
std::string decode_header_text(std::string_view raw);

// An address header's raw value with every run of encoded words replaced
// by a marker that the address parser keeps as it stands; `decoded` gets
// the runs' texts, in marker order. restore_words puts them back into a
// display name the parser gave.
std::string protect_words(std::string_view raw, std::vector<std::string>& decoded);
std::string restore_words(std::string_view name, const std::vector<std::string>& decoded);

}  // namespace pelgo::mime
