/*
 * Checks the codec against published vectors, then the cases where the strict and lenient decoders
 * part ways, and last the digest and the random source.
 */
#include "util/codec.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(Codec, Base64MatchesRfc4648Vectors) {
  struct Case {
    std::string_view raw, std, url;
  };
  const Case cases[] = {
      {"", "", ""},          {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(base64_decode(c.std), std::string(c.raw));
    EXPECT_EQ(base64_decode_padded(c.std), std::string(c.raw));
  }
  EXPECT_FALSE(base64_decode("Zm9v!"));
}

TEST(Codec, PaddedBase64RefusesWhatTheLenientFormTakes) {
  // "Zg", "Zm8", "Zg=" and "Zm9v!" fail on length, "Z===" and "====" on too much padding, "Zm=v"
  // and "-_8=" on a character.
  for (std::string_view text : {"Zg", "Zm8", "Zg=", "Z===", "====", "Zm9v!", "Zm=v", "-_8="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode_padded(text));
  }
  EXPECT_TRUE(base64_decode("Zg"));  // the lenient form stays lenient
}

TEST(Codec, PkceS256MatchesRfc7636AppendixB) {
  EXPECT_EQ(base64url_encode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto r = random_bytes(32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
  // Two draws of 32 random bytes being equal is too unlikely to make this test flaky.
  EXPECT_NE(*r, *random_bytes(32));
}

}  // namespace
}  // namespace pelgo
