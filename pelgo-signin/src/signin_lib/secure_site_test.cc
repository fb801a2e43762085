/*
 * Pins down both address checks with tables of accepted and refused texts. The refused ones are
 * mostly near misses, such as a loopback name that is only the start of a longer host, so that
 * loosening a comparison turns a case red.
 */
#include "signin_lib/secure_site.h"

#include <string>

#include <gtest/gtest.h>

namespace pelgo {
namespace {

TEST(SecureSite, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string site;
    bool secure;
  };
  const Case cases[] = {
      {"https://account.example", true},
      {"https://account.example:8443/path?q#f", true},
      {"  https://account.example/  ", true},
      {"\xe2\x80\x83https://account.example\xc2\xa0", true},  // Unicode spaces around
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/api", true},
      {"http://[::1]:9", true},
      {"http://[::1]", true},
      {"http://localhost:99999999", true},  // digits only, no range check
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost:-1", false},
      {"http://LOCALHOST:8080", false},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:@other.example/", false},
      {"http://localhost@other.example", false},
      {"https://user@account.example", false},
      {"https://account.example\\@other.example", false},
      {"https://acc ount.example", false},
      {"https://account.example\t.x", false},
      {"https://account\xc2\x85.example", false},  // NEXT LINE, a C1 control
      {"https://account\x7f.example", false},
      {"https://", false},
      {"https:///path", false},
      {"HTTPS://account.example", false},
      {"Http://localhost", false},
      {"ftp://account.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    EXPECT_EQ(is_secure_site(c.site), c.secure);
  }
}

TEST(SecureSite, BrowserAddressesAreHttpsOrTheLoopbackWithAPort) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://account.example/account/authorize/?a=b", true},
      {"http://127.0.0.1:8080/callback", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:@other.example/", false},
      {"http://127.0.0.1:80@other.example/", false},
      {"http://127.0.0.1:80x", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:8080/", false},
      {"https://user@account.example", false},
      {"HTTPS://account.example", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_secure_browser_address(c.address), c.allowed);
  }
}

}  // namespace
}  // namespace pelgo
