"""Another local program for the end-to-end tests: one plain X window with the title given on
the command line, which takes the focus when the window manager gives it and swallows keys."""

import sys

from Xlib import X, Xutil, display


def main():
    title = sys.argv[1]
    d = display.Display()
    screen = d.screen()
    window = screen.root.create_window(
        500, 400, 200, 120, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=screen.white_pixel,
        event_mask=X.KeyPressMask | X.KeyReleaseMask | X.FocusChangeMask)
    window.set_wm_name(title)
    window.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8,
                           title.encode())
    window.set_wm_hints(flags=Xutil.InputHint, input=1)  # it takes the keyboard focus
    # where it asks to be: a manager's own placement could put it over the windows under test
    window.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.USSize, x=500, y=400, width=200,
                               height=120)
    window.map()
    d.flush()
    while True:
        d.next_event()


if __name__ == "__main__":
    main()
