"""Owns the X CLIPBOARD selection and answers as the JSON argument says:
{"targets": [names] or null, "answers": {target: [type, hex bytes]}}. TARGETS lists the targets
given (null: TARGETS is refused, as by programs that list none); a request for a target in
"answers" gets those bytes under that type, whatever the target asked; any other is refused.
Prints "owner ready" once it owns the selection, and each request it answers."""

import json
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    spec = json.loads(sys.argv[1])
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard = d.intern_atom("CLIPBOARD")
    targets = d.intern_atom("TARGETS")
    answers = {d.intern_atom(target): (d.intern_atom(kind), bytes.fromhex(data))
               for target, (kind, data) in spec["answers"].items()}
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(clipboard) != window:
        sys.exit("could not take the clipboard")
    print("owner ready", flush=True)
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        if not d.pending_events():
            time.sleep(0.01)
            continue
        e = d.next_event()
        if e.type == X.SelectionClear:
            print("lost the clipboard", flush=True)
            return
        if e.type != X.SelectionRequest:
            continue
        prop = e.property if e.property != X.NONE else e.target
        name = d.get_atom_name(e.target)
        if e.target == targets and spec["targets"] is not None:
            listed = [targets] + [d.intern_atom(t) for t in spec["targets"]]
            e.requestor.change_property(prop, Xatom.ATOM, 32, listed)
        elif e.target in answers:
            kind, data = answers[e.target]
            e.requestor.change_property(prop, kind, 8, data)
        else:
            prop = X.NONE
        print("asked for", name, "answered" if prop != X.NONE else "refused", flush=True)
        e.requestor.send_event(event.SelectionNotify(
            time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
            property=prop), event_mask=0)
        d.flush()


if __name__ == "__main__":
    main()
