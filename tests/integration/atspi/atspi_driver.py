#!/usr/bin/python3
"""Drives an application's windows the way assistive technology does: through the AT-SPI
accessibility bus, by the roles and accessible names of their controls.

The integration tests start it as a child process (tests/integration/support/accessibility.h)
and speak JSON lines with it: one request object per line in, one answer object per line out.
Every request names the window:

    "pid"     the process id of the application that owns the window
    "window"  the window's accessible name (its title)

and, where it acts on one control, the control:

    "role"    the role name as AT-SPI gives it ("push button", "radio button", "heading", ...)
    "name"    the accessible name, compared exactly
    "index"   which of several matches, in tree order (0 when not given)

Only visible controls count: those in the tree and not hidden, scrolled into view or not, as a
screen reader finds them (a page's hidden and inert content is not in the tree at all); a
window counts while it shows. Requests:

    {"op": "wait", ..., "timeout": s}     waits until the control is there; answers it
    {"op": "gone", ..., "timeout": s}     waits until no such control is there
    {"op": "click", ...}                  performs the control's click action (press, activate,
                                          select: what the toolkit calls it)
    {"op": "focus", ...}                  gives the control the keyboard focus
    {"op": "text", ...}                   the control's text, the text of the objects inside
                                          it included (a status bar's paragraph, say)
    {"op": "focused"}                     the control that has the keyboard focus, or null
    {"op": "tree"}                        every visible node of the window, in tree order
    {"op": "texts"}                       every text the window's visible nodes give assistive
                                          technology (names, descriptions, text), in tree order
    {"op": "extents", ...}                where the control lies on the screen, in the X
                                          server's pixels: {"x", "y", "width", "height"}
    {"op": "listen"}                      from now on, records what live regions announce
    {"op": "heard", "text": t, "timeout": s}   what live regions have announced since "listen",
                                          waiting until one announcement is t
    {"op": "window"}                      whether the window shows, and whether it is active

A control is answered as {"role", "name", "description", "states"}; the states are AT-SPI's
state names ("focused", "checked", "sensitive", ...). A failure is answered as {"error": text}.

An announcement is what a screen reader speaks of a change in a live region (role "status" or
aria-live): the text of an object added inside it, or text inserted into it. Events reach the
driver only while it runs the main loop, which it does while answering "heard"; the bus keeps
them meanwhile. An application reports changes only of objects that assistive technology has
looked at, as a screen reader does while it reads: look at the region before the change.
Without a "timeout" a request looks once. Run it by hand to see a window's tree:

    /usr/bin/python3 atspi_driver.py --dump PID "Window title"
"""

import json
import sys
import time

import pyatspi
from gi.repository import GLib

POLL_SECONDS = 0.1
CLICK_ACTIONS = ("click", "press", "activate", "jump", "toggle", "select")


def fresh(node):
    """The bus's cache lags behind the application, since it is updated only by events that
    arrive while a main loop runs; the tests poll instead, so every look asks the application."""
    try:
        node.clearCache()
    except Exception:
        pass
    return node


def children(node):
    try:
        count = node.childCount
    except Exception:
        return []
    found = []
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            found.append(child)
    return found


def states_of(node):
    try:
        state_set = node.getState()
    except Exception:
        return []
    names = []
    for state in state_set.getStates():
        names.append(pyatspi.stateToString(state).lower().replace("_", " "))
    return sorted(names)


def has_state(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def describe(node):
    return {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": states_of(node),
    }


def find_window(pid, title):
    desktop = fresh(pyatspi.Registry.getDesktop(0))
    for app in children(desktop):
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        fresh(app)
        for window in children(app):
            if (window.name or "") == title and has_state(window, pyatspi.STATE_SHOWING):
                return window
    return None


def walk(node):
    """The visible nodes under the node, in tree order. The walk goes on below nodes without the
    state: toolkits leave some containers (the web view's scroll pane) without it."""
    for child in children(node):
        if has_state(child, pyatspi.STATE_VISIBLE):
            yield child
        yield from walk(child)


def matches(request):
    window = find_window(request["pid"], request["window"])
    if window is None:
        return None, []
    role = request.get("role")
    name = request.get("name")
    found = []
    for node in walk(window):
        try:
            if role is not None and node.getRoleName() != role:
                continue
            if name is not None and (node.name or "") != name:
                continue
        except Exception:
            continue
        found.append(node)
    return window, found


def pick(request, found):
    index = request.get("index", 0)
    return found[index] if index < len(found) else None


# A page that re-renders replaces its accessible objects while a look walks them, and the bus
# then answers "Object does not exist" for a node found a moment before: such a look is tried
# again for at least this long, even by a request that waits for nothing.
TRANSIENT_SECONDS = 2.0


def until(request, look):
    """Repeats the look until it answers something other than None or the time is up."""
    start = time.monotonic()
    deadline = start + float(request.get("timeout", 0))
    retry_errors_until = max(deadline, start + TRANSIENT_SECONDS)
    while True:
        try:
            answer = look()
        except Exception:
            if time.monotonic() >= retry_errors_until:
                raise
            time.sleep(POLL_SECONDS)
            continue
        if answer is not None or time.monotonic() >= deadline:
            return answer
        time.sleep(POLL_SECONDS)


def control(request):
    def look():
        _, found = matches(request)
        return pick(request, found)

    node = until(request, look)
    if node is None:
        raise LookupError(f"no visible {request.get('role')} named {request.get('name')!r} in {request['window']!r}")
    return node


def op_wait(request):
    return describe(control(request))


def op_gone(request):
    def look():
        _, found = matches(request)
        return True if pick(request, found) is None else None

    if until(request, look) is None:
        raise LookupError(f"the {request.get('role')} named {request.get('name')!r} is still there")
    return None


def op_click(request):
    node = control(request)
    # Described before the click, which may well take the control out of the tree.
    before = describe(node)
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in CLICK_ACTIONS:
        if wanted in names:
            if not action.doAction(names.index(wanted)):
                raise RuntimeError(f"the {wanted} action failed")
            return before
    raise LookupError(f"the control has no click action, only {names}")


def op_focus(request):
    node = control(request)
    if not node.queryComponent().grabFocus():
        raise RuntimeError("the control did not take the focus")
    return describe(node)


EMBEDDED_OBJECT = "\ufffc"


def node_text(node):
    """The node's text, or None when it offers none."""
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return None


def own_text(node):
    """The node's own text, without the marks that stand for the objects inside it."""
    return (node_text(node) or "").replace(EMBEDDED_OBJECT, " ").strip()


def readable(node):
    """The node's text with that of the objects inside it, as a screen reader reads it: a node
    without text of its own (a region of paragraphs) reads as its children."""
    text = node_text(node)
    parts = [own_text(node)]
    if text is None or EMBEDDED_OBJECT in text:
        parts += [readable(child) for child in children(node)]
    return " ".join(part for part in parts if part)


def op_text(request):
    node = control(request)
    text = node_text(node)
    return text if text is not None and EMBEDDED_OBJECT not in text else readable(node)


def op_extents(request):
    box = control(request).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return {"x": box.x, "y": box.y, "width": box.width, "height": box.height}


def op_texts(request):
    window = find_window(request["pid"], request["window"])
    if window is None:
        raise LookupError(f"no showing window {request['window']!r}")

    def look():
        found = []
        for node in walk(window):
            found += [text for text in (node.name or "", node.description or "", own_text(node)) if text]
        return found

    return until(request, look)


def attributes(node):
    try:
        return dict(pair.split(":", 1) for pair in node.getAttributes() if ":" in pair)
    except Exception:
        return {}


def in_live_region(node):
    return attributes(node).get("container-live", "off") not in ("", "off")


heard = []
listening = False


def on_change(event):
    try:
        if not in_live_region(event.source):
            return
        if event.type.startswith("object:children-changed:add"):
            text = readable(event.any_data) if event.any_data is not None else ""
        else:
            text = str(event.any_data or "")
        if text.strip():
            heard.append(" ".join(text.split()))
    except Exception:
        pass  # an object already gone announces nothing


def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(POLL_SECONDS / 2)


def op_listen(request):
    global listening
    if not listening:
        for kind in ("object:children-changed:add", "object:text-changed:insert"):
            pyatspi.Registry.registerEventListener(on_change, kind)
        listening = True
    pump(0)
    heard.clear()
    return None


def op_heard(request):
    if not listening:
        raise RuntimeError("not listening: send \"listen\" first")
    wanted = request.get("text")
    deadline = time.monotonic() + float(request.get("timeout", 0))
    while True:
        pump(POLL_SECONDS)
        if (wanted is not None and wanted in heard) or time.monotonic() >= deadline:
            return list(heard)


def op_focused(request):
    def look():
        window = find_window(request["pid"], request["window"])
        if window is None:
            return None
        # The document keeps the state while a control inside it has the focus: the deepest
        # focused node is the one that has it.
        focused = None
        for node in walk(window):
            if has_state(node, pyatspi.STATE_FOCUSED):
                focused = node
        return None if focused is None else describe(focused)

    return until(request, look)


def op_tree(request):
    window = find_window(request["pid"], request["window"])
    if window is None:
        raise LookupError(f"no showing window {request['window']!r}")
    return until(request, lambda: [describe(node) for node in walk(window)])


def op_window(request):
    window = find_window(request["pid"], request["window"])
    if window is None:
        return {"showing": False, "active": False}
    return {"showing": True, "active": window.getState().contains(pyatspi.STATE_ACTIVE)}


OPERATIONS = {
    "wait": op_wait,
    "gone": op_gone,
    "click": op_click,
    "focus": op_focus,
    "text": op_text,
    "focused": op_focused,
    "tree": op_tree,
    "texts": op_texts,
    "extents": op_extents,
    "listen": op_listen,
    "heard": op_heard,
    "window": op_window,
}


def serve():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            answer = {"value": OPERATIONS[request["op"]](request)}
        except Exception as error:  # every failure goes back to the test as text
            answer = {"error": f"{type(error).__name__}: {error}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


def dump(pid, title):
    window = find_window(pid, title)
    if window is None:
        sys.exit(f"no showing window {title!r} of process {pid}")

    def show(node, depth):
        for child in children(node):
            info = describe(child)
            print("  " * depth + f"[{info['role']}] {info['name']!r} {' '.join(info['states'])}")
            show(child, depth + 1)

    show(window, 0)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--dump":
        dump(int(sys.argv[2]), sys.argv[3])
    else:
        serve()
