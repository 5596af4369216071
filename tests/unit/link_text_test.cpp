#include "base/link_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tervo {
namespace {

TEST(LinkText, TrimsTheSurroundingsAndEncodesWhatIsNoPrintableAscii) {
  const std::string link = "tervo-dictation://signed-in?code=" + std::string(43, 'c') + "&state=" + std::string(22, 's');
  struct Case {
    std::string argument;
    std::optional<std::string> cleaned;  // none: not a link
  };
  const Case cases[] = {
      {link, link},
      {" " + link, link},
      {link + "\n", link},
      {"\t\r\n \x01" + link + " \x7F\x1F", link},
      // Inside the link nothing is removed: it is encoded, so a damaged link stays damaged.
      {"tervo-dictation://signed-in?code=a b\nc\x7F" "d", "tervo-dictation://signed-in?code=a%20b%0Ac%7Fd"},
      {"tervo-dictation://signed-in?code=\xFF\xC3\xA4", "tervo-dictation://signed-in?code=%FF%C3%A4"},
      // Already encoded text and every other printable character stay as they are.
      {"Tervo-Dictation://x?a=%2B+#&b=\"<>\\", "Tervo-Dictation://x?a=%2B+#&b=\"<>\\"},
      {"x-y.z+1:", "x-y.z+1:"},
      // Arguments that are no links are left to the program.
      {"--version", std::nullopt},
      {"/home/ana/file name.txt", std::nullopt},
      {" ./tervo-dictation:x", std::nullopt},
      {"1abc:def", std::nullopt},
      {":no-scheme", std::nullopt},
      {"sch eme:x", std::nullopt},
      {"\xC3\xA4:x", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_link_argument(c.argument), c.cleaned) << c.argument;
}

}  // namespace
}  // namespace tervo
