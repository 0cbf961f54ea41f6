#!/usr/bin/python3
"""A stand-in XDG desktop portal for tests, on a private session bus: it
answers org.freedesktop.portal.Settings for org.freedesktop.appearance
color-scheme with the value given, and prints "ready" once it holds its name.

    fake_settings_portal.py COLOR_SCHEME [--old]

--old: only the older Read method (its answer wrapped in two variants), as
portals before ReadOne have it.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


def main():
    scheme = int(sys.argv[1])
    old = "--old" in sys.argv[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def value(namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(scheme)

    class Settings(dbus.service.Object):
        @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
        def Read(self, namespace, key):
            return dbus.UInt32(value(namespace, key), variant_level=2) if old else value(namespace, key)

        if not old:
            @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
            def ReadOne(self, namespace, key):
                return value(namespace, key)

    Settings(bus, "/org/freedesktop/portal/desktop")
    bus.request_name("org.freedesktop.portal.Desktop", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
