#!/usr/bin/python3
"""A notification area for tests, on a private session bus: a stand-in
StatusNotifierWatcher, and a client that reads and clicks a registered
StatusNotifierItem and its com.canonical.dbusmenu the way a panel does.
It reads everything through python3-dbus, independently of the program.

    sni_watcher.py serve [--no-host]
        Takes org.kde.StatusNotifierWatcher and prints one line per event:
        "ready", "registered NAME PATH ID" (the item's Id is read while the
        registration call is still open, as panels do), "unregistered NAME",
        "signal MEMBER NAME". --no-host: no notification area shows icons.
    sni_watcher.py item           JSON: every property of the registered item
    sni_watcher.py activate|secondary-activate|context-menu X Y
    sni_watcher.py layout [PARENT DEPTH [PROPERTY...]]
                                  JSON: the menu's GetLayout
    sni_watcher.py group-properties [ID...]
    sni_watcher.py property ID NAME
    sni_watcher.py event ID [KIND]
    sni_watcher.py event-group ID...
    sni_watcher.py about-to-show ID
    sni_watcher.py about-to-show-group ID...

The group commands and layout take "--times N" first: the ids (and the
property names) are sent N times over, in one call, as a hostile caller
might.

    sni_watcher.py send group-properties [--times N] [ID...] [PROPERTY...]
        Sends the call without waiting for its answer, prints "ready" once
        it is on its way, then waits to be ended.

The client commands exit with status 3 and the D-Bus error's name and text
on standard error when the item answers with an error.

Other test scripts import it and call the same functions.
"""

import json
import struct
import sys

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


# ---------------------------------------------------------------- the client

def registered_items(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    return [str(s) for s in watcher.Get(WATCHER, "RegisteredStatusNotifierItems",
                                        dbus_interface=dbus.PROPERTIES_IFACE)]


def the_item(bus):
    """The one registered item's (bus name, object path)."""
    items = registered_items(bus)
    if len(items) != 1:
        raise SystemExit("expected one registered item, found %r" % items)
    name, _, path = items[0].partition("/")
    return name, "/" + path


def argb_to_rgba(data):
    """IconPixmap rows are ARGB32 integers in network byte order."""
    out = bytearray()
    for (value,) in struct.iter_unpack(">I", bytes(data)):
        out += bytes(((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF, value >> 24))
    return bytes(out)


def pixmaps(value):
    return [{"width": int(w), "height": int(h), "rgba": argb_to_rgba(data).hex()} for (w, h, data) in value]


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte, int)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def item_properties(bus):
    name, path = the_item(bus)
    props = bus.get_object(name, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    out = {}
    for key, value in props.items():
        key = str(key)
        if key.endswith("Pixmap"):
            out[key] = pixmaps(value)
        elif key == "ToolTip":
            icon, icon_pixmaps, title, description = value
            out[key] = {"icon": str(icon), "pixmaps": pixmaps(icon_pixmaps), "title": str(title),
                        "description": str(description)}
        else:
            out[key] = plain(value)
    out["bus_name"] = name
    return out


def item_call(bus, method, x=0, y=0):
    name, path = the_item(bus)
    getattr(bus.get_object(name, path), method)(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM)


def menu(bus):
    name, path = the_item(bus)
    menu_path = bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return bus.get_object(name, menu_path)


def layout_tree(node):
    item_id, props, children = node
    return {"id": int(item_id), "properties": plain(props), "children": [layout_tree(c) for c in children]}


def menu_layout(bus, parent=0, depth=-1, names=()):
    revision, root = menu(bus).GetLayout(dbus.Int32(parent), dbus.Int32(depth), dbus.Array(names, signature="s"),
                                         dbus_interface=MENU, timeout=120)
    return {"revision": int(revision), "layout": layout_tree(root)}


def menu_entries(bus):
    """The top-level entries as (id, label or None for a separator)."""
    entries = []
    for child in menu_layout(bus)["layout"]["children"]:
        props = child["properties"]
        entries.append((child["id"], None if props.get("type") == "separator" else props.get("label")))
    return entries


def menu_event(bus, item_id, kind="clicked"):
    menu(bus).Event(dbus.Int32(item_id), kind, dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)


def click_menu_entry(bus, label):
    """Clicks the entry with this label, as a panel does: AboutToShow, then Event."""
    m = menu(bus)
    m.AboutToShow(dbus.Int32(0), dbus_interface=MENU)
    for item_id, text in menu_entries(bus):
        if text == label:
            menu_event(bus, item_id)
            return
    raise AssertionError("no menu entry %r" % label)


def send_only(bus, rest):
    """GetGroupProperties sent without waiting for the answer."""
    import time
    import dbus.lowlevel

    times = 1
    if rest[:1] == ["--times"]:
        times, rest = int(rest[1]), rest[2:]
    ids = [int(a) for a in rest if a.lstrip("-").isdigit()] * times
    names = [a for a in rest if not a.lstrip("-").isdigit()] * times
    name, path = the_item(bus)
    menu_path = bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    call = dbus.lowlevel.MethodCallMessage(name, menu_path, MENU, "GetGroupProperties")
    call.append(dbus.Array(ids, signature="i"), dbus.Array(names, signature="s"), signature="aias")
    bus.send_message(call)
    bus.flush()
    print("ready", flush=True)
    while True:  # until the test ends us
        time.sleep(3600)


def client(args):
    bus = dbus.SessionBus()
    command, rest = args[0], args[1:]
    if command == "send" and rest[:1] == ["group-properties"]:
        send_only(bus, rest[1:])
        return
    times = 1
    if rest[:1] == ["--times"]:
        times, rest = int(rest[1]), rest[2:]
    ints = [int(a) for a in rest if a.lstrip("-").isdigit()]
    group = ints * times
    names = [a for a in rest if not a.lstrip("-").isdigit()] * times
    m = None if command in ("item", "activate", "secondary-activate", "context-menu") else menu(bus)
    if command == "item":
        result = item_properties(bus)
    elif command in ("activate", "secondary-activate", "context-menu"):
        method = "".join(part.capitalize() for part in command.split("-"))
        item_call(bus, method, *ints[:2])
        result = None
    elif command == "layout":
        parent, depth = (ints[0], ints[1]) if len(ints) >= 2 else (0, -1)
        result = menu_layout(bus, parent, depth, rest[2:] * times)
    elif command == "group-properties":
        found = m.GetGroupProperties(dbus.Array(group, signature="i"), dbus.Array(names, signature="s"),
                                     dbus_interface=MENU, timeout=120)
        result = [{"id": int(i), "properties": plain(p)} for (i, p) in found]
    elif command == "property":
        result = plain(m.GetProperty(dbus.Int32(ints[0]), rest[1], dbus_interface=MENU))
    elif command == "event":
        menu_event(bus, ints[0], rest[1] if len(rest) > 1 else "clicked")
        result = None
    elif command == "event-group":
        events = [(dbus.Int32(i), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0)) for i in group]
        result = plain(m.EventGroup(dbus.Array(events, signature="(isvu)"), dbus_interface=MENU, timeout=120))
    elif command == "about-to-show":
        result = plain(m.AboutToShow(dbus.Int32(ints[0]), dbus_interface=MENU))
    elif command == "about-to-show-group":
        result = plain(m.AboutToShowGroup(dbus.Array(group, signature="i"), dbus_interface=MENU, timeout=120))
    else:
        raise SystemExit("unknown command " + command)
    print(json.dumps(result))


# ---------------------------------------------------------------- the watcher

def serve(host):
    import dbus.service
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def say(*words):
        print(" ".join(words), flush=True)

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = {}  # bus name -> "name/path"

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            if service.startswith("/"):
                name, path = sender, service
            else:
                name, path = service, "/StatusNotifierItem"
            # A panel reads the item while the item still waits for this answer.
            item_id = bus.get_object(name, path).Get(ITEM, "Id", dbus_interface=dbus.PROPERTIES_IFACE, timeout=5)
            self.items[name] = name + path
            say("registered", name, path, str(item_id))
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemUnregistered(self, item):
            pass

        def properties(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(sorted(self.items.values()), signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(host),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.properties()[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.properties()

        def owner_changed(self, name, old, new):
            if name in self.items and not new:
                item = self.items.pop(name)
                say("unregistered", name)
                self.StatusNotifierItemUnregistered(item)

    watcher = Watcher()
    bus.add_signal_receiver(watcher.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")
    bus.add_signal_receiver(lambda *args, **kw: say("signal", kw["member"], kw["sender"]),
                            dbus_interface=ITEM, member_keyword="member", sender_keyword="sender")
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    say("ready")
    GLib.MainLoop().run()  # until the test ends us


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    if sys.argv[1] == "serve":
        serve(host="--no-host" not in sys.argv[2:])
        return
    try:
        client(sys.argv[1:])
    except dbus.DBusException as e:
        sys.stderr.write("%s: %s\n" % (e.get_dbus_name(), e.get_dbus_message()))
        sys.exit(3)


if __name__ == "__main__":
    main()
