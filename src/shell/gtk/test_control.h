#pragma once

// Compiled only into the test build of the executable (tervo-dictation-test), never into
// tervo-dictation: a control socket through which the integration tests look into the running
// application. It answers one JSON object per line with one JSON object per line:
//   {"op":"state"}                           windows, activation policy, links, tray, global
//                                            shortcuts (registered, recording)
//   {"op":"eval","window":W,"script":S}      runs S as the body of an async function in the
//                                            page of window W; {"value":...} or {"error":...}
//   {"op":"emit","window":W,"event":E,"payload":P}   Shell::emit_to from a worker thread
//   {"op":"tray","item":I}                   chooses a tray menu item as a click would
//   {"op":"show","window":W}                 Window::show
//   {"op":"restart","previous":p}            Shell::restart, after the answer; "previous" (optional)
//                                            is the replaced executable to fall back on
// The socket's path comes from TERVO_TEST_CONTROL; without it nothing listens.

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.h"

namespace tervo::gtk {

class TestControl {
 public:
  explicit TestControl(GtkShell& shell);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervo::gtk
