#!/usr/bin/python3
"""A stand-in for the desktop portal's FileChooser on a private bus: each
OpenFile call is recorded and answered from a JSON file read at the call.

    fake_file_chooser.py BUS_ADDRESS STATE_FILE RECORD_FILE

prints "ready" once it owns the portal's name. The state file holds:
  response  the Response signal's code: 0 a choice, 1 cancelled, 2 ended otherwise
  uris      the chosen files, as URIs
  vanish    when true, the portal leaves the bus without answering
  forge     URIs that another program on the bus (a connection of its own)
            sends as a Response on the request's path, before and after the
            portal's reply, ahead of the portal's own answer
Each call appends one JSON line to the record file: the parent window, the
title and the options, with D-Bus values as plain JSON.
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, forger, state_path, record_path):
        super().__init__(bus, PATH)
        self.bus = bus
        self.forger = forger
        self.state_path = state_path
        self.record_path = record_path
        self.requests = []

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender):
        with open(self.record_path, "a") as f:
            f.write(json.dumps({"parent": str(parent), "title": str(title), "options": plain(options)}) + "\n")
        with open(self.state_path) as f:
            state = json.load(f)
        token = str(options.get("handle_token", "t"))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        if state.get("vanish"):
            GLib.timeout_add(100, lambda: os._exit(0))
            return dbus.ObjectPath(path)
        request = Request(self.bus, path)
        self.requests.append(request)
        results = {}
        if "uris" in state:
            results["uris"] = dbus.Array(state["uris"], signature="s")
        if "forge" in state:
            forged = Request(self.forger, path)
            self.requests.append(forged)

            def forge():
                forged.Response(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array(state["forge"], signature="s")},
                                                                signature="sv"))
                return False

            forge()  # while the caller still waits for the reply
            GLib.timeout_add(20, forge)

        def answer():
            request.Response(dbus.UInt32(state.get("response", 0)), dbus.Dictionary(results, signature="sv"))
            return False

        GLib.timeout_add(100, answer)
        return dbus.ObjectPath(path)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    forger = dbus.bus.BusConnection(sys.argv[1])
    portal = Portal(bus, forger, sys.argv[2], sys.argv[3])
    name = dbus.service.BusName(NAME, bus)  # owned while it is referenced
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
