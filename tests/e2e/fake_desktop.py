#!/usr/bin/python3
# A stand-in for the desktop's side of the session bus, for the desktop
# app's tests: a notification service and a tray watcher that record what
# the app sends them. It starts the app itself (so both share the test's
# private bus) and talks to the test over its standard streams, one JSON
# object a line:
#
#   out: {"event": "ready"} once its names are owned, then
#        {"event": "notify", "id", "app_name", "summary", "body", "actions", "hints"},
#        {"event": "close", "id"} when the app closes a notification,
#        {"event": "item", "service", "path"} when a tray item registers,
#        {"event": "exit", "code"} when the app ends, and
#        {"reply": <n>, ...} for each command.
#   in:  {"cmd": "invoke", "n", "id", "action"}  the user clicks a notification
#        {"cmd": "item", "n"}                     the item's properties and its menu
#        {"cmd": "click", "n", "label"}           the user picks a menu entry
#        {"cmd": "icon-sizes", "n", "names"}      the size each named icon has
#                                                 when a host draws it for a menu
#
# usage: fake_desktop.py <app log> <program> [arguments...]
import json
import os
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NOTIFY = 'org.freedesktop.Notifications'
WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'


def plain(v):
    """A D-Bus value as JSON."""
    if isinstance(v, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.Array, list, tuple, dbus.Struct)):
        if isinstance(v, dbus.Array) and v.signature == 'y':
            return len(v)  # pixel data: its size is enough
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def emit(obj):
    try:
        sys.stdout.write(json.dumps(obj) + '\n')
        sys.stdout.flush()
    except OSError:
        pass  # the test is gone; the run ends with the app


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.next_id = 0

    @dbus.service.method(NOTIFY, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body', 'sound']

    @dbus.service.method(NOTIFY, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake-desktop', 'halvora-tests', '1', '1.2')

    @dbus.service.method(NOTIFY, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        nid = int(replaces_id) or self.next_id
        emit({'event': 'notify', 'id': nid, 'app_name': str(app_name), 'summary': str(summary),
              'body': str(body), 'actions': plain(actions), 'hints': plain(hints)})
        return nid

    @dbus.service.method(NOTIFY, in_signature='u', out_signature='')
    def CloseNotification(self, nid):
        emit({'event': 'close', 'id': int(nid)})
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFY, signature='uu')
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NOTIFY, signature='us')
    def ActionInvoked(self, nid, action):
        pass


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items name either their bus name (then the path is the usual one)
        # or their object path (then the bus name is the caller's).
        if service.startswith('/'):
            name, path = sender, service
        else:
            name, path = service, '/StatusNotifierItem'
        self.items.append((str(name), str(path)))
        emit({'event': 'item', 'service': str(name), 'path': str(path)})
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array([n + p for n, p in self.items], signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        return self.props()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.props()


def layout(node):
    nid, props, children = node
    return {'id': int(nid), 'props': plain(props), 'children': [layout(c) for c in children]}


def find(node, label):
    if node['props'].get('label') == label:
        return node
    for c in node['children']:
        hit = find(c, label)
        if hit:
            return hit
    return None


def main():
    if len(sys.argv) < 3:
        sys.stderr.write('usage: fake_desktop.py <app log> <program> [arguments...]\n')
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    notes = Notifications(bus)
    watcher = Watcher(bus)
    # Held for the run: releasing them would end the services.
    names = [dbus.service.BusName(NOTIFY, bus), dbus.service.BusName(WATCHER, bus)]
    watcher.StatusNotifierHostRegistered()
    emit({'event': 'ready'})

    log = open(sys.argv[1], 'ab')
    app = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    loop = GLib.MainLoop()

    def on_exit(pid, status):
        loop.quit()
        emit({'event': 'exit', 'code': os.waitstatus_to_exitcode(status)})

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, app.pid, on_exit)

    def fail(n):
        return lambda e: emit({'reply': n, 'error': str(e)})

    def with_menu(n, then):
        """The registered item's properties and menu layout, asked without
        blocking: the app may itself be waiting on one of our services."""
        if not watcher.items:
            emit({'reply': n, 'error': 'no item registered'})
            return
        name, path = watcher.items[-1]
        item = bus.get_object(name, path, introspect=False)

        def got_props(props):
            props = plain(props)
            menu = bus.get_object(name, props.get('Menu', '/'), introspect=False)

            def got_layout(revision, root):
                then(props, layout(root), menu)

            menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU,
                           reply_handler=got_layout, error_handler=fail(n))

        item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE, reply_handler=got_props, error_handler=fail(n))

    def command(c):
        n = c.get('n')
        if c['cmd'] == 'invoke':
            notes.ActionInvoked(dbus.UInt32(c['id']), c.get('action', 'default'))
            emit({'reply': n})
        elif c['cmd'] == 'item':
            with_menu(n, lambda props, menu, _: emit({'reply': n, 'props': props, 'menu': menu}))
        elif c['cmd'] == 'click':
            # The app rebuilds its menu as figures change, and a rebuilt
            # menu gives its entries new ids: a click on an id read just
            # before a rebuild is refused, and a tray host would read the
            # new layout and click again.
            def click(props, menu, obj, tries=20):
                hit = find(menu, c['label'])
                if not hit:
                    emit({'reply': n, 'error': 'no entry ' + c['label']})
                    return

                def refused(e):
                    if tries > 0 and 'does not refer to a menu item' in str(e):
                        with_menu(n, lambda p, m, o: click(p, m, o, tries - 1))
                    else:
                        fail(n)(e)
                obj.Event(dbus.Int32(hit['id']), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface=MENU, reply_handler=lambda: emit({'reply': n}), error_handler=refused)
            with_menu(n, click)
        elif c['cmd'] == 'icon-sizes':
            # As a tray host draws a menu entry's icon by name: the theme's
            # icon for a 16 px menu, in the size the theme has it.
            import gi
            gi.require_version('Gtk', '3.0')
            from gi.repository import Gtk
            theme = Gtk.IconTheme.get_default()
            sizes = {}
            for name in c['names']:
                pixbuf = theme.load_icon(name, 16, 0)
                sizes[name] = [pixbuf.get_width(), pixbuf.get_height()]
            emit({'reply': n, 'sizes': sizes})
        else:
            emit({'reply': n, 'error': 'unknown command'})

    pending = b''

    def on_input(fd, cond):
        nonlocal pending
        data = os.read(fd, 65536) if cond & GLib.IO_IN else b''
        if not data:
            # The test is gone: end the app with it.
            app.terminate()
            return False
        pending += data
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            if line.strip():
                try:
                    command(json.loads(line))
                except Exception as e:  # a bad command must not end the run
                    emit({'reply': None, 'error': repr(e)})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    del names
    return 0


if __name__ == '__main__':
    sys.exit(main())
