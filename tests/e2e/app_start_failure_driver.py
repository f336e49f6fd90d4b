#!/usr/bin/env python3
"""The desktop app against a daemon that misbehaves, driven from outside.

Run inside Xvfb and a D-Bus session of its own (app_start_failure.mjs
starts it so). The "daemon" is a stand-in served here, on the port the app
is told to use, switched between two ways:

- hang: takes every connection and never answers. The window's start
  sequence must reach its failure screen within the start budget, and
  Return there must press "Try Again" (a new start probes again).
- answer: /api/status answers with the mount state this script sets, and
  the dashboard is a small page that calls window.open with an outside
  address and with one of its own. The outside one must reach the desktop's
  opener (a recording stand-in for xdg-open, first on PATH); the own one
  must replace the page. Then the setup window, opened from the menu bar,
  must keep its 520 by 470 size with the Mount button and with a long
  error beside "Try Again", laid out whole to its last letter.

The app is a copy of the program alone, without the daemon beside it, so
nothing here can start a real daemon.

Environment: APP (the copy), PORT, OPENED (the opener's record), SHOTS,
WORK, and the app's HOME/XDG folders and HALVORA_APP_PORT.
"""
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time

import app_atspi as atspi
from app_atspi import Atspi, button, find, press, showing, until

APP = os.environ["APP"]
PORT = int(os.environ["PORT"])
OPENED = os.environ["OPENED"]
SHOTS = os.environ["SHOTS"]
WORK = os.environ["WORK"]
# The start sequence: its first probe, about 40 s of turns, the probe under
# way when they end and the last one (6 s each); and room for a loaded
# machine.
START_BUDGET = 6 + 40 + 6 + 0.5 + 6 + 10
LONG_ERROR = ("The drive could not be mounted because the folder "
              "/home/someone/Halvora is in use by another program that keeps "
              "files open in it; close that program and try again, or choose "
              "another folder for the drive in Settings.")


class Stub:
    mode = "hang"
    status = {"mount": {"mounted": False, "mounting": False}}
    connections = 0
    paths = []
    held = []
    lock = threading.Lock()


PAGE = """<!doctype html><title>stub</title><body>stub dashboard
<script>
if (location.pathname === '/') setTimeout(() => {
  window.open('https://example.com/from-window-open?x=1')
  window.open('http://127.0.0.1:%d/second-page')
}, 300)
</script></body>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        with Stub.lock:
            Stub.connections += 1
            mode = Stub.mode
        if mode == "hang":
            # Kept open, never read or answered, until the test ends.
            Stub.held.append(self.request)
            raise _Held()
        super().setup()

    def do_GET(self):
        with Stub.lock:
            Stub.paths.append(self.path)
        if self.path.startswith("/api/status"):
            body = json.dumps(Stub.status).encode()
            ctype = "application/json"
        elif self.path.startswith("/api/"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        else:
            body = (PAGE % PORT).encode()
            ctype = "text/html"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class _Held(Exception):
    pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass

    def shutdown_request(self, request):
        if request in Stub.held:
            return
        super().shutdown_request(request)


def frame(title):
    return find(lambda n: n.get_role_name() == "frame" and n.get_name() == title and showing(n))


def size(f):
    r = f.get_extents(Atspi.CoordType.SCREEN)
    return r.width, r.height


def screenshot(name):
    atspi.screenshot(SHOTS, name)


def opened():
    if not os.path.exists(OPENED):
        return []
    with open(OPENED, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def main():
    server = Server(("127.0.0.1", PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    app = None
    try:
        began = time.monotonic()
        app = subprocess.Popen([APP], stdout=open(os.path.join(WORK, "app.log"), "ab"), stderr=subprocess.STDOUT)

        # A daemon that never answers: the failure screen within the budget.
        def failure_screen():
            if app.poll() is not None:
                raise AssertionError(f"the app ended ({app.returncode}) before its failure screen")
            return button("Try Again", frame("Halvora"))

        retry = until(failure_screen,
                      lambda: f"no failure screen after {time.monotonic() - began:.0f} s "
                              f"({Stub.connections} connections)", START_BUDGET + 20)
        took = time.monotonic() - began
        if took > START_BUDGET:
            raise AssertionError(f"the failure screen took {took:.0f} s, over the {START_BUDGET:.0f} s budget")
        screenshot("app-window-failed.png")
        print(f"ok: a daemon that never answers reaches the failure screen in {took:.0f} s "
              f"({Stub.connections} probes)")

        # Return presses Try Again: a new start probes the daemon again.
        before = Stub.connections
        time.sleep(1)
        if Stub.connections != before:
            raise AssertionError("the app kept probing after its failure screen")
        Atspi.generate_keyboard_event(0xff0d, None, Atspi.KeySynthType.SYM)  # Return
        until(lambda: Stub.connections > before, "Return did not press Try Again (no new probe)", 10)
        until(lambda: button("Try Again", frame("Halvora")) is None, "the failure screen stayed after Return", 10)
        print("ok: Return on the failure screen presses Try Again")

        # The daemon answers: the page loads, and its window.open calls go
        # where a link's would.
        Stub.mode = "answer"
        until(lambda: "/second-page" in Stub.paths,
              lambda: f"window.open with the dashboard's own address did not replace the page: {Stub.paths}", 60)
        until(lambda: opened(), "window.open with an outside address reached no opener", 30)
        if opened() != ["https://example.com/from-window-open?x=1"]:
            raise AssertionError(f"the opener got {opened()}")
        print("ok: window.open opens outside addresses with the desktop's opener and replaces the page with its own")

        # The setup window keeps its size with the Mount button, and with a
        # long error wrapped beside Try Again.
        menu = until(lambda: find(lambda n: n.get_role_name() == "menu item" and n.get_name() == "Set Up Halvora\u2026"),
                     "no Set Up Halvora\u2026 item")
        press(menu)
        setup = until(lambda: frame("Set up Halvora"), "the setup window did not show")
        until(lambda: button("Mount", frame("Set up Halvora")), "no Mount button")
        time.sleep(0.5)
        with_mount = size(frame("Set up Halvora"))
        screenshot("app-setup-window-mount.png")
        Stub.status = {"mount": {"mounted": False, "mounting": False, "last_error": LONG_ERROR}}
        until(lambda: button("Try Again", frame("Set up Halvora")), "the long error never showed", 30)
        time.sleep(0.5)
        with_error = size(frame("Set up Halvora"))
        screenshot("app-setup-window-error.png")
        for what, got in (("with Mount", with_mount), ("with a long error", with_error)):
            if got != (520, 470):
                raise AssertionError(f"the setup window is {got[0]}x{got[1]} {what}; want 520x470")
        # The whole reason is laid out, its end (where the fix is) too: each
        # of its last letters has a place of its own, none folded into an
        # ellipsis.
        error = find(lambda n: n.get_role_name() == "label" and n.get_name() == LONG_ERROR, frame("Set up Halvora"))
        if error is None:
            raise AssertionError("the setup window shows no label with the whole error")
        tail = [Atspi.Text.get_character_extents(error, i, Atspi.CoordType.WINDOW)
                for i in range(len(LONG_ERROR) - 9, len(LONG_ERROR))]
        xs = [r.x for r in tail]
        if any(r.width <= 0 for r in tail) or any(b <= a for a, b in zip(xs, xs[1:])):
            raise AssertionError(f"the error's end is cut off in the setup window (its last letters at x {xs})")
        if setup is None:
            raise AssertionError("no setup window")
        print("ok: the setup window stays 520x470 with Mount and with a long error")
    finally:
        atspi.end_app(app)
        for sock in Stub.held:
            try:
                sock.close()
            except OSError:
                pass
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
