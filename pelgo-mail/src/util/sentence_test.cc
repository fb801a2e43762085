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

}  // namespace
}  // namespace pelgo
