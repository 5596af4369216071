#pragma once

// A second X client, as another application holding keys would be, and the keyboard's user:
// presses through XTest and switches of the layout's group.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace tervo::testing {

class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    XSetErrorHandler([](Display*, XErrorEvent* error) {
      last_error() = error->error_code;
      return 0;
    });
  }
  ~OtherClient() { XCloseDisplay(display_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // The key that types the symbol in the layout as it is now (0 when none does): asked on a
  // connection of its own, since a connection's copy of the map is as old as the connection.
  static unsigned keycode(KeySym keysym) {
    Display* fresh = XOpenDisplay(nullptr);
    if (!fresh) throw std::runtime_error("no X display");
    const unsigned code = XKeysymToKeycode(fresh, keysym);
    XCloseDisplay(fresh);
    return code;
  }

  // Tries to grab the combination (without lock modifiers); answers whether it got it.
  bool grab(KeySym keysym, unsigned modifiers) { return grab_key(XKeysymToKeycode(display_, keysym), modifiers); }
  void ungrab(KeySym keysym, unsigned modifiers) { ungrab_key(XKeysymToKeycode(display_, keysym), modifiers); }
  bool grab_key(unsigned keycode, unsigned modifiers) {
    last_error() = 0;
    XGrabKey(display_, static_cast<int>(keycode), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    return last_error() == 0;
  }
  void ungrab_key(unsigned keycode, unsigned modifiers) {
    XUngrabKey(display_, static_cast<int>(keycode), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
  }

  // Presses the keys in order, then releases them in reverse, by key code: the layout's group
  // stays as it is (xdotool may switch it to find a symbol).
  void press(std::initializer_list<unsigned> keycodes) {
    const std::vector<unsigned> keys(keycodes);
    for (unsigned key : keys) XTestFakeKeyEvent(display_, key, True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }

  // Moves the Alt keys from the first modifier to the third, as a user's xmodmap may: Alt then
  // sets Mod3. Answers whether the server took the new map.
  bool move_alt_to_mod3() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return false;
    const int per = map->max_keypermod;
    std::vector<KeyCode> alt(map->modifiermap + Mod1MapIndex * per, map->modifiermap + (Mod1MapIndex + 1) * per);
    for (int i = 0; i < per; ++i) {
      map->modifiermap[Mod1MapIndex * per + i] = 0;
      map->modifiermap[Mod3MapIndex * per + i] = alt[static_cast<size_t>(i)];
    }
    const int status = XSetModifierMapping(display_, map);
    XFreeModifiermap(map);
    XSync(display_, False);
    return status == MappingSuccess;
  }

  // Locks the keyboard's group (0 is the first layout), as a layout switcher does.
  void lock_group(unsigned group) {
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
  }

 private:
  static int& last_error() {
    static int code = 0;
    return code;
  }
  Display* display_;
};

}  // namespace tervo::testing
