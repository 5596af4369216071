// The setup commands over the Linux microphone permission and the session's real keyring.
#include <gtest/gtest.h>

#include "platform/linux/keychain_libsecret.h"
#include "platform/linux/mic_permission_linux.h"
#include "setup/permissions.h"
#include "test_app.h"

namespace tervo {
namespace {

class LinuxSetup : public ::testing::Test {
 protected:
  Platform linux_platform() {
    Platform platform = app_.platform();
    platform.keychain = &keychain_;
    platform.microphone = &microphone_;
    return platform;
  }
  CommandResult call(std::string name) { return testing::call_command(context_, app_.shell, std::move(name)); }

  testing::TestApp app_;
  LibsecretKeychain keychain_;
  LinuxMicrophonePermission microphone_;
  AppContext context_{app_.shell, linux_platform(), app_.config, app_.runtime};
};

TEST_F(LinuxSetup, AFreshSystemHasTheMicrophoneAndNoAccount) {
  // The fake shell has a tray host, as most desktops do.
  EXPECT_EQ(call("setup_status"),
            CommandResult(R"({"typing":true,"microphone":"allowed","email":null,"tray_host":true})"));
  EXPECT_EQ(call("account_email"), CommandResult("null"));
  // Nothing to ask: no prompt, no pane, no event.
  EXPECT_EQ(call("request_microphone"), CommandResult("null"));
  EXPECT_TRUE(app_.launcher.panes.empty());
  EXPECT_TRUE(app_.shell.emitted().empty());
}

TEST(LinuxMicrophonePermission, IsAuthorisedAndARequestIsGrantedAtOnce) {
  LinuxMicrophonePermission microphone;
  EXPECT_EQ(microphone.authorization_status(), 3);
  std::optional<bool> granted;
  microphone.request_access([&](bool g) { granted = g; });
  EXPECT_EQ(granted, true);
}

}  // namespace
}  // namespace tervo
