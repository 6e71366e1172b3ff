/*
 * Wraps the few Xlib calls the Qt layer needs on an X server. Each call gets the display from Qt's
 * X11 native interface and, without one, does nothing or returns false, 0, none or an error.
 * Setting a _NET_WM_STATE atom takes one of two paths, depending on whether the window manager has
 * put WM_STATE on the window: before that the property is rewritten in place, after it a client
 * message goes to the root window. The calls that change server state flush at once rather than
 * leaving the request in Xlib's buffer.
 */
#include "platform/qt/x11_window.h"

#include <vector>

#include <QGuiApplication>

// After Qt: the X11 headers define macros (Status, None, Bool) that would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nolv::x11 {
namespace {

// Null when there is no QGuiApplication or it is not on the xcb platform, so every caller treats
// null as "not on X".
Display* display() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->display() : nullptr;
}

// The _NET_WM_STATE client message actions (0 removes, 1 adds) and source indication 1, a normal
// application, as EWMH defines them.
constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;

// Reads up to 1024 atoms (the length is in 32-bit units) and keeps every one except `atom`, then
// appends `atom` when `on`, so it ends up in the list at most once. A missing property, or one of
// another type or format, counts as an empty list.
bool set_state_property(Display* dpy, Window w, Atom state, Atom atom, bool on) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(dpy, w, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == XA_ATOM && format == 32) {
      // Xlib returns format-32 data as an array of longs, which is what Atom is, so each entry is
      // read whole.
      auto* list = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i)
        if (list[i] != atom) atoms.push_back(list[i]);
    }
    XFree(data);
  }
  if (on) atoms.push_back(atom);
  // Replacing with zero atoms leaves an empty list rather than deleting the property.
  XChangeProperty(dpy, w, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  return true;
}

}  // namespace

bool available() {
  return display() != nullptr;
}

// ICCCM: the window manager puts WM_STATE on a window once it has taken it. Before that it
// reads _NET_WM_STATE when it takes the window and ignores requests about it.
static bool managed_by_window_manager(Display* dpy, Window w) {
  // With only_if_exists True, an atom no client has ever interned gives None: no window manager
  // can have set it, and no atom is created just to ask.
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", True);
  if (wm_state == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Two units cover WM_STATE's state and icon fields; only whether the property exists matters.
  const bool found = XGetWindowProperty(dpy, w, wm_state, 0, 2, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

bool set_net_wm_state(std::uint64_t xid, const char* atom_name, bool on) {
  Display* dpy = display();
  if (dpy == nullptr) return false;
  const Window w = static_cast<Window>(xid);
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  const Atom atom = XInternAtom(dpy, atom_name, False);
  // An unmanaged window gets its property edited, so the state is already in place when the
  // manager reads it on taking the window.
  if (!managed_by_window_manager(dpy, w)) {
    set_state_property(dpy, w, state, atom, on);
  } else {
    // l[1] and l[2] name up to two atoms to change; only one is used here.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? kNetWmStateAdd : kNetWmStateRemove;
    event.xclient.data.l[1] = static_cast<long>(atom);
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = kSourceApplication;
    // EWMH requires the message to go to the root with these masks, so it reaches the window
    // manager, which redirects substructure there.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  XFlush(dpy);
  return true;
}

// Spelled Result<void>: Xlib defines Status as a macro.
Result<void> grab_pointer_confined(std::uint64_t xid) {
  Display* dpy = display();
  if (dpy == nullptr) return Error{"no X display"};
  const Window w = static_cast<Window>(xid);
  // owner_events True still delivers pointer events to this program's own windows; confine_to `w`
  // keeps the pointer inside the window, and cursor 0 keeps the current one.
  const int result =
      XGrabPointer(dpy, w, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, w, 0L, CurrentTime);
  XFlush(dpy);
  switch (result) {
    case GrabSuccess:
      return {};
    case AlreadyGrabbed:
      return Error{"the pointer is grabbed by another client"};
    case GrabNotViewable:
      return Error{"the window is not viewable"};
    case GrabFrozen:
      return Error{"the pointer is frozen by another grab"};
    case GrabInvalidTime:
      return Error{"invalid grab time"};
    default:
      return Error{"grab failed"};
  }
}

bool set_transient_for(std::uint64_t xid, std::uint64_t owner_xid) {
  Display* dpy = display();
  if (dpy == nullptr) return false;
  XSetTransientForHint(dpy, static_cast<Window>(xid), static_cast<Window>(owner_xid));
  XFlush(dpy);
  return true;
}

void ungrab_pointer() {
  Display* dpy = display();
  if (dpy == nullptr) return;
  XUngrabPointer(dpy, CurrentTime);
  XFlush(dpy);
}

std::uint64_t max_request_bytes() {
  Display* dpy = display();
  if (dpy == nullptr) return 0;
  long units = XExtendedMaxRequestSize(dpy);  // 0 without BIG-REQUESTS
  if (units <= 0) units = XMaxRequestSize(dpy);
  // The sizes count 4-byte units: a server limit of 65535 units gives 262140 bytes.
  return units > 0 ? std::uint64_t(units) * 4 : 0;
}

bool use_detectable_autorepeat() {
  Display* dpy = display();
  if (dpy == nullptr) return false;
  Bool supported = False;
  // `supported` tells whether the server honours the setting; only when both it and the call
  // succeed are releases actually suppressed.
  const Bool set = XkbSetDetectableAutoRepeat(dpy, True, &supported);
  XFlush(dpy);
  return set == True && supported == True;
}

std::uint32_t base_keysym(std::uint32_t keycode) {
  Display* dpy = display();
  // X keycodes are 8..255.
  if (dpy == nullptr || keycode < 8 || keycode > 255) return 0;
  // Group 0, level 0: the keysym with no shift level, whatever modifiers are held now.
  return static_cast<std::uint32_t>(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0));
}

std::optional<KeyboardModifiers> keyboard_modifiers() {
  Display* dpy = display();
  if (dpy == nullptr) return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  // state.mods is the effective mask, with base, latched and locked modifiers together, so a
  // locked modifier reads as held.
  return KeyboardModifiers{(state.mods & ShiftMask) != 0, (state.mods & ControlMask) != 0,
                           (state.mods & Mod1Mask) != 0, (state.mods & Mod4Mask) != 0};
}

}  // namespace nolv::x11
