#!/usr/bin/env python3
"""A failed start as the app's windows show it, read from outside through
the accessibility bus (run inside Xvfb and a D-Bus session of its own).

The app is a moved copy with its daemon beside it, so it runs the daemon as
its own child; the dashboard's port is held here by a program that is not
Halvora. Both the dashboard window and the first-run setup window must
show the failed start with the daemon's own words; after the port is let
go, the window's Try Again must bring the daemon up, and both windows must
then show it running.

Environment: APP (the copy), PORT, SHOTS, THEME (the app's theme, which
names the screenshot), WORK, and the app's HOME/XDG folders and
HALVORA_APP_PORT.
"""
import os
import socket
import subprocess
import sys
import threading

import app_atspi as atspi
from app_atspi import button, find, press, role, showing, until, walk

APP = os.environ["APP"]
PORT = int(os.environ["PORT"])
SHOTS = os.environ["SHOTS"]
THEME = os.environ["THEME"]
WORK = os.environ["WORK"]
IN_USE = f"port {PORT} is in use by another program"


def frame(title):
    return find(lambda n: role(n) == "frame" and n.get_name() == title and showing(n))


def texts(root):
    return [n.get_name() or "" for n in walk(root) if role(n) == "label" and showing(n)] if root else []


def service_row():
    """The setup window's service row: its tile's state and its texts."""
    f = frame("Set up Halvora")
    if f is None:
        return None, []
    title = find(lambda n: role(n) == "label" and n.get_name() == "Background service", f)
    if title is None:
        return None, []
    row = title.get_parent().get_parent()
    icon = find(lambda n: role(n) in ("icon", "image"), row)
    return (icon.get_name() if icon else None), [t for t in texts(title.get_parent()) if t != "Background service"]


def hold_port():
    """A listener that is not Halvora: it takes each connection and closes it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(16)

    def serve():
        while True:
            try:
                c, _ = s.accept()
                c.close()
            except OSError:
                return
    threading.Thread(target=serve, daemon=True).start()
    return s


def main():
    holder = hold_port()
    app = subprocess.Popen([APP], stdout=open(os.path.join(WORK, "app.log"), "ab"), stderr=subprocess.STDOUT)
    try:
        def failed_everywhere():
            if app.poll() is not None:
                raise AssertionError(f"the app ended ({app.returncode})")
            main_texts = texts(frame("Halvora"))
            state, row = service_row()
            return (any(IN_USE in t for t in main_texts) and state == "Failed"
                    and any(IN_USE in t for t in row))
        until(failed_everywhere,
              lambda: f"the windows disagree: main {texts(frame('Halvora'))}, setup {service_row()}")
        main = frame("Halvora")
        for name in ("Open Log", "Try Again"):
            if button(name, main) is None:
                raise AssertionError(f"no {name} on the failure screen: {texts(main)}")
        atspi.screenshot(SHOTS, f"app-failed-windows-{THEME}.png")
        print(f"ok: the dashboard window and the setup window both give the daemon's reason ({IN_USE})")

        holder.close()
        press(button("Try Again", frame("Halvora")))
        until(lambda: service_row()[0] == "Done",
              lambda: f"the setup window's service row after Try Again: {service_row()}")
        until(lambda: not any(IN_USE in t for t in texts(frame("Halvora"))),
              lambda: f"the dashboard window still shows the failure: {texts(frame('Halvora'))}")
        print("ok: Try Again with the port let go starts the daemon, and both windows say so")
    finally:
        holder.close()
        atspi.end_app(app)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
