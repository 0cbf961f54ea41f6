#!/usr/bin/python3
"""A polkit authentication agent for one process, standing in for the
password dialog of a desktop session: it registers with polkitd on the bus
for the process PID and, whenever polkitd would have it ask for a password,
prints "asked ACTION" and declines (as a user who closes the dialog would).

    polkit_agent.py BUS_ADDRESS PID

prints "ready" once polkitd has taken the registration.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

AGENT = "org.freedesktop.PolicyKit1.AuthenticationAgent"
PATH = "/org/quillory/test/PolkitAgent"


class Dismissed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.PolicyKit1.Error.Cancelled"


class Agent(dbus.service.Object):
    @dbus.service.method(AGENT, in_signature="sssa{ss}sa(sa{sv})", out_signature="")
    def BeginAuthentication(self, action_id, message, icon_name, details, cookie, identities):
        print("asked", action_id, flush=True)
        raise Dismissed("the test's agent asks nobody")

    @dbus.service.method(AGENT, in_signature="s", out_signature="")
    def CancelAuthentication(self, cookie):
        pass


def start_time(pid):
    # Field 22 of /proc/PID/stat, counted after the command's closing parenthesis.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19])


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    pid = int(sys.argv[2])
    agent = Agent(bus, PATH)
    authority = dbus.Interface(bus.get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority"),
                               "org.freedesktop.PolicyKit1.Authority")
    subject = ("unix-process", {"pid": dbus.UInt32(pid), "start-time": dbus.UInt64(start_time(pid))})
    authority.RegisterAuthenticationAgent(subject, "C", PATH)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
