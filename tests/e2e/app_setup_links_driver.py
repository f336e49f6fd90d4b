#!/usr/bin/env python3
"""The desktop app's setup window and copy-link actions, driven from outside.

Run inside Xvfb and a D-Bus session of its own (app_setup_links.mjs starts
it so, with the daemon and the fake Google server already up). The setup
window is read and its buttons pressed through the accessibility bus, as a
screen reader would; the clipboard is read with xclip; notifications are
caught by a stand-in notification service on the session bus.

Environment: APP (halvora-app), DAEMON_URL, MOUNT (the daemon's mount
folder), SHOTS (screenshot folder), and the app's HOME/XDG folders and
HALVORA_APP_PORT.
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

import app_atspi as atspi
from app_atspi import Atspi, button, find, press, role, showing, until, walk

APP = os.environ["APP"]
DAEMON = os.environ["DAEMON_URL"]
MOUNT = os.environ["MOUNT"]
SHOTS = os.environ["SHOTS"]
HOME = os.environ["HOME"]
WORK = os.environ["WORK"]
NOTES = os.path.join(WORK, "notifications.jsonl")


def api(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(DAEMON + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


# ---- the accessibility tree ----

def setup_frame():
    return find(lambda n: role(n) == "frame" and n.get_name() == "Set up Halvora" and showing(n))


def labels_in(root):
    return [n.get_name() for n in walk(root) if role(n) == "label" and showing(n)]


def row_state(title):
    """The state a row's tile shows ("Done", "In progress", ...) and its visible texts."""
    frame = setup_frame()
    if frame is None:
        return None, []
    label = find(lambda n: role(n) == "label" and n.get_name() == title, frame)
    if label is None:
        return None, []
    row = label.get_parent().get_parent()
    icon = find(lambda n: role(n) in ("icon", "image"), row)
    texts = [t for t in labels_in(label.get_parent()) if t != title]
    return (icon.get_name() if icon else None), texts


def enabled(b):
    return b.get_state_set().contains(Atspi.StateType.SENSITIVE)


# ---- notifications and clipboard ----

def notes():
    if not os.path.exists(NOTES):
        return []
    with open(NOTES, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=30)
    return r.stdout.decode() if r.returncode == 0 else None


def second_launch(*args):
    """A later launch hands its arguments to the running app and ends."""
    r = subprocess.run([APP, *args], capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"second launch {args} ended {r.returncode}: {r.stderr.decode()}")


def copy_and_wait(args, count_before):
    second_launch(*args)
    got = until(lambda: len(notes()) > count_before and notes(), f"no notification after {args}")
    return got[count_before]


def screenshot(name):
    atspi.screenshot(SHOTS, name)


def main():
    notifier = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "fake_notifications.py"), NOTES])
    app = None
    try:
        until(lambda: os.path.exists(NOTES + ".ready"), "the stand-in notification service never started")
        # The daemon mounts at start; the window is to mount it itself.
        code, body = api("POST", "/api/unmount")
        if code != 200:
            raise AssertionError(f"unmount: {code} {body}")
        until(lambda: not api("GET", "/api/status")[1]["mount"]["mounted"], "the drive stayed mounted")
        app = subprocess.Popen([APP], stdout=open(os.path.join(WORK, "app.log"), "ab"), stderr=subprocess.STDOUT)

        # First run: the setup window follows the dashboard, and the daemon answers.
        until(setup_frame, "the setup window never showed")
        until(lambda: row_state("Background service")[0] == "Done", lambda: f"service row: {row_state('Background service')}")
        print("ok: the setup window shows the background service done")

        # The drive is not mounted: Mount, enabled now the service answers.
        frame = setup_frame()
        state, texts = row_state("Drive")
        if state != "Not done":
            raise AssertionError(f"drive row before mounting: {state} {texts}")
        mount = until(lambda: button("Mount", setup_frame()), "no Mount button")
        until(lambda: enabled(mount), "Mount stays disabled while the service answers")
        if button("Skip for Now", frame) is None:
            raise AssertionError("the footer does not offer Skip for Now before the drive is mounted")
        screenshot("app-setup-window.png")
        press(mount)
        # The tile and the text reach the accessibility bus one after the other.
        until(lambda: row_state("Drive") == ("Done", ["Mounted at ~/Halvora."]), lambda: f"drive row after Mount: {row_state('Drive')}")
        status = api("GET", "/api/status")[1]
        if not status["mount"]["mounted"]:
            raise AssertionError(f"the window says mounted, the daemon says {status['mount']}")
        until(lambda: button("Connect Google Drive", setup_frame()), "the footer never offered Connect Google Drive")
        screenshot("app-setup-window-mounted.png")
        print("ok: Mount mounts the drive; the row turns done and the footer offers Connect Google Drive")

        # On the simulated cloud the daemon refuses links, and says why.
        notes_file = os.path.join(MOUNT, "notes.txt")
        with open(notes_file, "w") as f:
            f.write("kept on the simulated cloud\n")
        refusal = until(lambda: (lambda r: r[0] != 409 and r)(api("POST", "/api/share", {"path": notes_file, "anyone": False})),
                        "the file never finished uploading to the simulated cloud")
        if "link" in refusal[1]:
            raise AssertionError(f"the simulated cloud gave a link: {refusal}")
        daemon_text = refusal[1]["error"]
        n = copy_and_wait(["--copy-drive-link", "file://" + notes_file], len(notes()))
        want_body = daemon_text[0].upper() + daemon_text[1:]
        if n["summary"] != "Couldn\u2019t copy the link" or n["body"] != want_body:
            raise AssertionError(f"refusal notification {n}, want the daemon's {daemon_text!r}")
        # A file outside the drive gets the daemon's answer too, not silence.
        n = copy_and_wait(["--copy-drive-link", "/etc/hostname-not-in-the-drive"], len(notes()))
        if n["summary"] != "Couldn\u2019t copy the link" or "Halvora drive" not in n["body"]:
            raise AssertionError(f"outside-the-drive notification {n}")
        print(f"ok: refusals reach the notification: {daemon_text!r}; {n['body']!r}")

        # Signed in to (the fake) Google: the file gets a link.
        code, start = api("GET", "/api/oauth/start")
        if code != 200:
            raise AssertionError(f"oauth start: {code} {start}")

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        try:
            urllib.request.build_opener(NoRedirect).open(start["auth_url"], timeout=60)
            raise AssertionError("the consent page did not redirect")
        except urllib.error.HTTPError as e:
            callback = e.headers["Location"]
        with urllib.request.urlopen(callback, timeout=60) as r:
            if r.status != 200:
                raise AssertionError(f"callback: {r.status}")
        until(lambda: api("GET", "/api/status")[1].get("active_provider") == "gdrive", "not on Google after the sign-in")
        report = os.path.join(MOUNT, "report.txt")
        with open(report, "w") as f:
            f.write("quarterly numbers\n")
        last = []

        def shared():
            api("POST", "/api/actions/sync")
            last[:] = [api("POST", "/api/share", {"path": report, "anyone": False})]
            return last[0][1].get("link") if isinstance(last[0][1], dict) else None

        link = until(shared, lambda: f"the file never got a Google link: {last}")
        subprocess.run(["xclip", "-selection", "clipboard"], input=b"before", timeout=30, check=True)
        n = copy_and_wait(["--copy-drive-link", "file://" + report], len(notes()))
        if n["summary"] != "Link copied" or n["body"] != "Paste it anywhere. It opens in Google Drive.":
            raise AssertionError(f"link notification {n}")
        until(lambda: clipboard() == link, lambda: f"clipboard holds {clipboard()!r}, want {link!r}")
        print(f"ok: a second launch with --copy-drive-link puts {link} on the clipboard and posts Link copied")

        # A public link is asked about first; Cancel copies nothing.
        def question():
            return find(lambda n: role(n) in ("alert", "dialog") and showing(n)
                        and any("Share \u201creport.txt\u201d with anyone who has the link?" == t for t in labels_in(n)))

        subprocess.run(["xclip", "-selection", "clipboard"], input=b"before", timeout=30, check=True)
        before = len(notes())
        second_launch("--copy-public-drive-link", "file://" + report)
        dialog = until(question, "no question before a public link")
        press(button("Cancel", dialog))
        until(lambda: question() is None, "the question stayed after Cancel")
        # As the file managers' entries run it, with "--" before the files.
        second_launch("--copy-public-drive-link", "--", report)
        dialog = until(question, "no question the second time")
        press(button("Copy Public Link", dialog))
        got = until(lambda: len(notes()) > before and notes(), "no notification after Copy Public Link")
        if len(got) != before + 1:
            raise AssertionError(f"Cancel posted something: {got[before:]}")
        if got[before]["summary"] != "Link copied" or got[before]["body"] != "Anyone with the link can view.":
            raise AssertionError(f"public link notification {got[before]}")
        until(lambda: clipboard() not in (None, "before"), "the public link never reached the clipboard")
        print(f"ok: public link asked about, Cancel copied nothing, confirm copied {clipboard()}")

        # The file managers' entries as a user installs them. Nautilus runs
        # its script in the folder it shows, naming the selected files
        # relative to it: of two files of one name at two depths, the one
        # in that folder is the one linked.
        subprocess.run([APP, "--install-file-manager-entries"], check=True, timeout=60)
        data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(HOME, ".local/share")
        script = os.path.join(data_home, "nautilus", "scripts", "Copy Google Drive Link")
        projects = os.path.join(MOUNT, "Projects")
        os.makedirs(projects, exist_ok=True)
        for folder in (MOUNT, projects):
            with open(os.path.join(folder, "plan.txt"), "w") as f:
                f.write(f"the plan kept in {folder}\n")
        links = {}
        for folder in (MOUNT, projects):
            path = os.path.join(folder, "plan.txt")

            def plan_link():
                api("POST", "/api/actions/sync")
                last[:] = [api("POST", "/api/share", {"path": path, "anyone": False})]
                return last[0][1].get("link") if isinstance(last[0][1], dict) else None

            links[folder] = until(plan_link, lambda: f"{path} never got a Google link: {last}")
        if links[MOUNT] == links[projects]:
            raise AssertionError(f"two files share one link: {links}")
        runs = [(folder, [script, "plan.txt"]) for folder in (projects, MOUNT)]
        # The app itself, given a relative name in a terminal, takes it the same way.
        runs.append((projects, [APP, "--copy-drive-link", "--", "plan.txt"]))
        for folder, argv in runs:
            subprocess.run(["xclip", "-selection", "clipboard"], input=b"before", timeout=30, check=True)
            before = len(notes())
            r = subprocess.run(argv, cwd=folder, capture_output=True, timeout=120)
            if r.returncode != 0:
                raise AssertionError(f"{argv} in {folder} ended {r.returncode}: {r.stderr.decode()}")
            n = until(lambda: len(notes()) > before and notes(), f"no notification after {argv} in {folder}")[before]
            if n["summary"] != "Link copied":
                raise AssertionError(f"{argv} in {folder}: notification {n}")
            until(lambda: clipboard() == links[folder],
                  lambda: f"{argv} in {folder}: clipboard holds {clipboard()!r}, want {links[folder]!r} (the other: {links})")
        print("ok: the Nautilus entry and a relative name link the file of the folder shown, not the drive root's")

        # Connected and mounted: Done finishes the setup.
        done = until(lambda: button("Done", setup_frame()), "the footer never offered Done once connected")
        press(done)
        until(lambda: setup_frame() is None, "the setup window stayed after Done")
        # The window hides before the choice is saved.
        def defaults():
            try:
                return json.load(open(os.path.join(HOME, ".config/halvora/defaults.json")))
            except (OSError, ValueError):
                return {}

        until(lambda: defaults().get("setupDone") is True, lambda: f"setupDone not saved: {defaults()}")
        print("ok: Done closes the setup window and saves setupDone")

        # The menu bar's Go and Settings… items move the dashboard's page.
        def heading(name):
            return find(lambda n: role(n) == "heading" and n.get_name() == name and showing(n))

        def menu_item(name):
            return find(lambda n: role(n) == "menu item" and n.get_name() == name)

        menus = [n.get_name() for n in walk(find(lambda n: role(n) == "menu bar")) if role(n) == "menu"]
        if menus[:7] != ["Halvora", "File", "Edit", "View", "Go", "Window", "Help"]:
            raise AssertionError(f"menu bar: {menus}")
        for item, page in (("Large Files", "Large Files"), ("Settings\u2026", "Tiering Rules")):
            press(until(lambda: menu_item(item), f"no menu item {item}"))
            until(lambda: heading(page), f"{item} did not open the {page} page")
        print("ok: the menu bar's Go > Large Files and Settings… open their pages")

        # Set Up Halvora… brings a finished setup back, with everything done.
        press(until(lambda: menu_item("Set Up Halvora\u2026"), "no Set Up Halvora… item"))
        press(until(lambda: button("Done", setup_frame()), "Set Up Halvora… did not show the setup window with Done"))
        until(lambda: setup_frame() is None, "the setup window stayed after Done")
        print("ok: Set Up Halvora… shows the setup window again")

        # Quitting leaves a daemon the app did not start running.
        app.terminate()
        app.wait(timeout=60)
        if api("GET", "/api/status")[0] != 200:
            raise AssertionError("quitting the app stopped a daemon it did not start")
        print("ok: quitting leaves the daemon it did not start running")
    finally:
        atspi.end_app(app)
        notifier.terminate()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
