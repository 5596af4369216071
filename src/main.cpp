#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/app_context.h"
#include "lib/config_thread.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "platform/linux/device_name_linux.h"
#include "platform/linux/launcher_gio.h"
#include "platform/linux/random_getentropy.h"
#include "platform/linux/typing_permission_x11.h"
#include "shell/gtk/gtk_shell.h"
#ifdef TERVO_TEST_HOOKS
#include "shell/gtk/test_control.h"
#endif

int main(int argc, char** argv) {
  const auto config = tervo::build_config_on_thread(tervo::embedded_page_assets());
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", config.product_name.c_str(), config.version.to_string().c_str());
    return 0;
  }

  // The services that exist so far; the others stay null until their modules arrive.
  tervo::GioLauncher launcher;
  tervo::LinuxDeviceName device_name;
  tervo::GetentropyRandom random;
  tervo::XTestTypingPermission typing;
  tervo::Platform platform;
  platform.launcher = &launcher;
  platform.device_name = &device_name;
  platform.random = &random;
  platform.typing = &typing;

  tervo::gtk::GtkShell shell(argc, argv, launcher);
  tervo::Runtime runtime;
  tervo::AppContext app(shell, platform, config, runtime);
#ifdef TERVO_TEST_HOOKS
  tervo::gtk::TestControl control(shell);
#endif

  // std::exit, not a return: the runtime's workers may be inside blocking work (a capture, a
  // request) that quitting does not wait for, and returning would join them.
  std::exit(tervo::run(app));
}
