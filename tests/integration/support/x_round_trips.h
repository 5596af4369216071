#pragma once

// Round trips through other X clients, for the checks that something did not happen. Waiting a
// while and looking proves nothing on a busy machine; these answer only once the other client
// has got as far as the test needs:
// - A client answers a _NET_WM_PING sent to its window only once it has read every event sent
//   to it before (each connection's events come in the order the server made them): the keys
//   typed into it, a keyboard mapping notice. GTK, Qt and Chromium answer pings, on the root
//   window.
// - The window manager answers a _NET_REQUEST_FRAME_EXTENTS for a window it does not manage by
//   setting _NET_FRAME_EXTENTS on it: once it has, it has handled every request made before
//   (a map, an activation, a move by the pointer) and its own requests for them have been
//   carried out.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "x_property.h"

namespace tervo::testing {

// Reads the connection's events until one satisfies `wanted`, calling `between` (a main-loop
// turn, say) while nothing comes; false when the time is up. Other events are dropped.
inline bool next_event_where(Display* display, const std::function<bool(const XEvent&)>& wanted,
                             std::chrono::milliseconds limit, const std::function<void()>& between = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (wanted(event)) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    if (between) {
      between();
    } else {
      pollfd readable{ConnectionNumber(display), POLLIN, 0};
      ::poll(&readable, 1, 20);
    }
  }
}

// Sends the client of `window` a _NET_WM_PING and waits for its answer: true once it has read
// everything sent to it before. The window must be one of the client's top-level windows.
inline bool ping_answered(Display* display, unsigned long window, std::chrono::milliseconds limit,
                          const std::function<void()>& between = {}) {
  static std::atomic<unsigned long> next{0};
  // Window managers number their pings from 1, the application's own input from 0x54000000.
  const unsigned long id = 0x7E000000UL | (++next & 0xFFFFFF);
  const ::Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // The answer goes to the root window for the window manager; clients send it for
  // substructure or for structure notification (Qt), so both are watched.
  XSelectInput(display, root, SubstructureNotifyMask | StructureNotifyMask);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = protocols;
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(ping);
  message.xclient.data.l[1] = static_cast<long>(id);
  message.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &message);
  XFlush(display);
  const bool answered = next_event_where(
      display,
      [&](const XEvent& event) {
        const auto& reply = event.xclient;
        return event.type == ClientMessage && reply.message_type == protocols &&
               static_cast<Atom>(reply.data.l[0]) == ping && static_cast<unsigned long>(reply.data.l[1]) == id &&
               static_cast<unsigned long>(reply.data.l[2]) == window;
      },
      limit, between);
  XSelectInput(display, root, NoEventMask);
  XSync(display, True);  // and drops what came for the root window meanwhile
  return answered;
}

// Asks the window manager for the frame extents of a new window it does not manage and waits
// for its answer: true once it has handled every request made before this one.
inline bool window_manager_answered(Display* display, std::chrono::milliseconds limit,
                                    const std::function<void()>& between = {}) {
  const ::Window root = DefaultRootWindow(display);
  const ::Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XFlush(display);
  const bool answered = next_event_where(
      display,
      [&](const XEvent& event) {
        return event.type == PropertyNotify && event.xproperty.window == probe && event.xproperty.atom == extents &&
               event.xproperty.state == PropertyNewValue;
      },
      limit, between);
  XDestroyWindow(display, probe);
  XSync(display, True);
  return answered;
}

// The top-level windows the window manager manages for the process (_NET_WM_PID), in its
// order of mapping.
inline std::vector<unsigned long> client_windows_of(Display* display, long pid) {
  std::vector<unsigned long> windows;
  for (const unsigned long window : window_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto owner = window_property(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!owner.empty() && static_cast<long>(owner.front()) == pid) windows.push_back(window);
  }
  return windows;
}

}  // namespace tervo::testing
