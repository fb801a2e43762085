/*
 * Pins down the edges of pattern filling, with too few, too many and empty arguments, and of
 * sentence ending for text that does or does not already carry a closing mark.
 */
#include "util/sentence.h"

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(Sentence, FillsPlacesInOrder) {
  EXPECT_EQ(fill("Could not reach {} on port {}: {}", {"mail.example.org", "993", "it did not answer."}),
            "Could not reach mail.example.org on port 993: it did not answer.");
  EXPECT_EQ(fill("{} said {}", {"a {} b", "c"}), "a {} b said c");  // an argument is not a pattern
  EXPECT_EQ(fill("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(fill("none", {"x"}), "none");
  EXPECT_EQ(fill("{}{}", {"", ""}), "");
}

TEST(Sentence, EndsAWholeSentence) {
  EXPECT_EQ(as_sentence("database or disk is full"), "database or disk is full.");
  EXPECT_EQ(as_sentence("  It was refused.  "), "It was refused.");
  EXPECT_EQ(as_sentence("Really?"), "Really?");
  EXPECT_EQ(as_sentence("Stop!"), "Stop!");
  // White space alone trims to nothing, and no lone full stop may be added.
  EXPECT_EQ(as_sentence(" \t\r\n"), "");
}

}  // namespace
}  // namespace pelgo
