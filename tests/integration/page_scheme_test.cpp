// Which addresses count as the application's own pages: the check behind the navigation
// policy and the bridge's refusal of calls from anything else.

#include "shell/gtk/page_scheme.h"

#include <gtest/gtest.h>

namespace tervo::gtk {
namespace {

TEST(PageScheme, OnlyTheExactPageAddressCountsAsThePage) {
  EXPECT_EQ(page_url("setup.html"), "tervo://localhost/setup.html");
  struct Case {
    const char* uri;
    bool is_setup_page;
    bool is_app_url;
  };
  const Case cases[] = {
      {"tervo://localhost/setup.html", true, true},
      {"tervo://localhost/setup.html?x=1#top", true, true},
      {"tervo://localhost/settings.html", false, true},
      {"tervo://localhost/setup.htm", false, true},
      {"tervo://localhost/setup.html/", false, true},
      {"tervo://localhost/Setup.html", false, true},
      {"tervo://localhost//setup.html", false, true},
      // The same address once parsed: dot segments and encoded unreserved characters are
      // resolved as URL parsing does.
      {"tervo://localhost/assets/../setup.html", true, true},
      {"tervo://localhost/setup%2Ehtml", true, true},
      {"tervo://localhost/setup%2Fhtml", false, true},
      {"tervo://localhost/", false, true},
      {"tervo://evil.example/setup.html", false, false},
      {"tervo://localhost:8080/setup.html", true, true},
      {"http://localhost/setup.html", false, false},
      {"https://tervo.io/setup.html", false, false},
      {"about:blank", false, false},
      {"setup.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_page_url(c.uri, "setup.html"), c.is_setup_page) << c.uri;
    EXPECT_EQ(is_app_url(c.uri), c.is_app_url) << c.uri;
  }
}

}  // namespace
}  // namespace tervo::gtk
