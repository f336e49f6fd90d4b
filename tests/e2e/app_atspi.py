"""The desktop app as the accessibility bus shows it, for the drivers that
read and press its windows from outside (run inside the app's own D-Bus
session and Xvfb): waiting, finding nodes, buttons and screenshots."""
import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402,F401  (the drivers use Atspi too)

WAIT = 90


def until(check, what, limit=WAIT):
    """The first true value of check(). A window redrawn while check() reads
    it can drop a node between finding it and asking it a question; that
    read is only early, and is asked again."""
    end = time.monotonic() + limit
    vanished = None
    while True:
        try:
            value = check()
        except GLib.GError as e:
            value, vanished = None, e
        if value:
            return value
        if time.monotonic() > end:
            said = what() if callable(what) else what
            raise AssertionError(f"timed out: {said}" + (f" (last read: {vanished})" if vanished else ""))
        time.sleep(0.2)


def app_node(name="halvora-app"):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == name:
            return a
    return None


def walk(node):
    if node is None:
        return
    yield node
    try:
        n = node.get_child_count()
    except Exception:
        return
    for i in range(n):
        yield from walk(node.get_child_at_index(i))


def find(pred, root=None):
    root = root or app_node()
    for n in walk(root):
        try:
            if pred(n):
                return n
        except Exception:
            continue
    return None


def role(n):
    return n.get_role_name()


def showing(n):
    return n.get_state_set().contains(Atspi.StateType.SHOWING)


def button(name, root):
    if root is None:
        return None
    return find(lambda n: role(n) == "push button" and n.get_name() == name and showing(n), root)


def press(b):
    b.get_action_iface().do_action(0)


def screenshot(folder, name):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)], check=False, timeout=60)


def end_app(app):
    """Ends the app the driver started, as the desktop would at log-out."""
    if app is None or app.poll() is not None:
        return
    app.terminate()
    try:
        app.wait(timeout=60)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
