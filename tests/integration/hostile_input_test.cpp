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
    EXPECT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }, 10s)) << fifo;
    EXPECT_EQ(app.window("settings")["visible"], false) << fifo;
    ASSERT_TRUE(app.page_ready("setup"));
    EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.invoke('get_settings')")["mode"], "native");
    // The name is left alone until a change replaces it with a settings file.
    EXPECT_EQ(fifo ? fs::is_fifo(file) : fs::is_symlink(file), true) << fifo;
  }
}

}  // namespace
}  // namespace tervo::testing
