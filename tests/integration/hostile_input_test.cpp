// The application given input made to hurt it, as an attacker or a broken system would: a
// settings file that is no file, links that are not clean text, pages with foreign frames.
// Each case runs the test build of the executable in the private desktop session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app_under_test.h"

namespace tervo::testing {
namespace {

TEST(HostileInput, ASettingsFileThatIsAFifoOrADeviceStartsTheAppWithTheDefaults) {
  // A FIFO without a writer would block the start-up for ever; a device would be read until
  // the memory runs out.
  for (const bool fifo : {true, false}) {
    AppUnderTest app;
    fs::create_directories(app.config_dir());
    const fs::path file = app.config_dir() / "settings.json";
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    app.start();
    // The defaults: setup is not done, so the setup window comes up.
    EXPECT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }, 30s)) << fifo;
    EXPECT_EQ(app.window("settings")["visible"], false) << fifo;
    ASSERT_TRUE(app.page_ready("setup"));
    EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.invoke('get_settings')")["mode"], "native");
    // The name is left alone until a change replaces it with a settings file.
    EXPECT_EQ(fifo ? fs::is_fifo(file) : fs::is_symlink(file), true) << fifo;
  }
}

TEST(HostileInput, LinksWithSpacesLineBreaksOrBytesBeyondUtf8AreHandedOverWhole) {
  const std::string code = "code=" + std::string(43, 'c');
  const std::string link = "tervo-dictation://signed-in?" + code + "&state=" + std::string(20, 's');
  AppUnderTest app;
  app.start({" " + link + "s0\n"});
  EXPECT_EQ(app.state()["launch_links"], Json::array({link + "s0"}));

  // A second launch hands its links over D-Bus, which carries only valid UTF-8.
  EXPECT_EQ(app.launch_again({" " + link + "s1", link + "s2\n", link + "s3\xFF\xC3\xA4", "\t" + link + "s 4\r\n"}), 0);
  const Json expected = Json::array({link + "s1", link + "s2", link + "s3%FF%C3%A4", link + "s%204"});
  EXPECT_TRUE(eventually([&] { return app.state()["links"] == expected; })) << app.state()["links"];
  const std::string again = read_file(app.home() / "again.log");
  EXPECT_EQ(again.find("CRITICAL"), std::string::npos) << again;
  // Each was a link for no current sign-in; the broken ones were dropped without a trace.
  EXPECT_TRUE(eventually([&] {
    const std::string log = read_file(app.log_file());
    std::size_t stale = 0;
    for (auto at = log.find("sign in: link for no current sign-in"); at != std::string::npos;
         at = log.find("sign in: link for no current sign-in", at + 1)) {
      ++stale;
    }
    return stale == 3;
  })) << read_file(app.log_file());
}

TEST(HostileInput, FramesInsideAPageCannotCallTheBridge) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  // A frame of the page, as foreign content would come in: it gets neither the interface nor a
  // message handler, and the page's own calls still work beside it.
  const Json outcome = app.eval("setup", R"(
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const inner = frame.contentWindow;
    let call;
    try {
      const reply = await inner.webkit.messageHandlers.tervo.postMessage(
          { kind: 'invoke', command: 'get_settings', args: '{}' });
      call = 'answered ' + reply;
    } catch (error) {
      call = 'refused';
    }
    const settings = await __TERVO_IPC__.invoke('get_settings');
    return [call, typeof inner.__TERVO_IPC__, settings.mode];)");
  EXPECT_EQ(outcome, Json::array({"refused", "undefined", "native"}));
}

}  // namespace
}  // namespace tervo::testing
