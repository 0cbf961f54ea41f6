#!/usr/bin/python3
"""A stand-in for firewalld, and for polkit beside it, on a private bus: the
methods the network watcher asks, answered from a JSON file that is read
again for every call, so a test can change the firewall while the program
runs.

    fake_firewalld.py BUS_ADDRESS STATE_FILE [CALLS_FILE]

prints "ready" once it owns firewalld's name (and polkit's). Each call to
firewalld adds a line with the method's name to CALLS_FILE, when given. The
state file holds:
  default_zone  the zone of an interface that has none of its own
  interfaces    interface name -> zone ("" for none)
  zones         zone name -> {"target": ..., "ports": [[port, protocol]],
                "services": [...], "many_services": N}; without "target" the
                settings have none; N more services svc-0 ... svc-N-1 that
                open nothing
  services      service name -> {"ports": [[port, protocol]]}
  panic         panic mode (optional)
  fail          when present, every call fails with this text
  refuse        when true, every call fails as firewalld refuses a caller
                it doesn't authorise
  polkit        action -> "yes", "auth_admin" or "no": polkit's answer to
                CheckAuthorization without interaction (absent: no polkit
                on the bus, which answers as a bus without the name)
"""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.fedoraproject.FirewallD1"
PATH = "/org/fedoraproject/FirewallD1"
ZONE = NAME + ".zone"


class FirewalldError(dbus.exceptions.DBusException):
    _dbus_error_name = NAME + ".Exception"


class NotAuthorized(dbus.exceptions.DBusException):
    _dbus_error_name = NAME + ".NotAuthorizedException"


class NoPolkit(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.ServiceUnknown"


def ports(entries):
    return dbus.Array([dbus.Struct(e, signature="ss") for e in entries], signature="(ss)")


def read_state(path):
    with open(path) as f:
        return json.load(f)


class Firewalld(dbus.service.Object):
    def __init__(self, bus, state_path, calls_path):
        super().__init__(bus, PATH)
        self.state_path = state_path
        self.calls_path = calls_path

    def state(self, method):
        with open(self.calls_path, "a") as f:
            f.write(method + "\n")
        state = read_state(self.state_path)
        if "fail" in state:
            raise FirewalldError(state["fail"])
        if state.get("refuse"):
            raise NotAuthorized("Not Authorized(uid): org.fedoraproject.FirewallD1.config.info")
        return state

    def find(self, method, kind, name, code):
        found = self.state(method)[kind].get(name)
        if found is None and name.startswith("svc-"):
            found = {"ports": []}
        if found is None:
            raise FirewalldError(code + ": " + name)
        return found

    @dbus.service.method(NAME, in_signature="", out_signature="s")
    def getDefaultZone(self):
        return self.state("getDefaultZone")["default_zone"]

    @dbus.service.method(NAME, in_signature="", out_signature="b")
    def queryPanicMode(self):
        return self.state("queryPanicMode").get("panic", False)

    @dbus.service.method(NAME, in_signature="s", out_signature="a{sv}")
    def getServiceSettings2(self, name):
        service = self.find("getServiceSettings2", "services", name, "INVALID_SERVICE")
        return dbus.Dictionary({
            "version": dbus.String(""),
            "short": dbus.String(name),
            "ports": ports(service["ports"]),
            "modules": dbus.Array([], signature="s"),
        }, signature="sv")

    @dbus.service.method(ZONE, in_signature="s", out_signature="s")
    def getZoneOfInterface(self, interface):
        return self.state("getZoneOfInterface")["interfaces"].get(interface, "")

    @dbus.service.method(ZONE, in_signature="s", out_signature="a{sv}")
    def getZoneSettings2(self, name):
        zone = self.find("getZoneSettings2", "zones", name, "INVALID_ZONE")
        services = zone.get("services", []) + ["svc-%d" % i for i in range(zone.get("many_services", 0))]
        # Keys in firewalld's order, with some the watcher doesn't read.
        settings = {"short": dbus.String(name)}
        if "target" in zone:
            settings["target"] = dbus.String(zone["target"])
        settings.update({
            "services": dbus.Array(services, signature="s"),
            "ports": ports(zone.get("ports", [])),
            "icmp_block_inversion": dbus.Boolean(False),
            "forward_ports": dbus.Array([], signature="(ssss)"),
            "rules_str": dbus.Array(zone.get("rules", []), signature="s"),
        })
        return dbus.Dictionary(settings, signature="sv")


class Polkit(dbus.service.Object):
    """polkit's CheckAuthorization, answered from the state's "polkit"."""

    def __init__(self, bus, state_path):
        super().__init__(bus, "/org/freedesktop/PolicyKit1/Authority")
        self.state_path = state_path

    @dbus.service.method("org.freedesktop.PolicyKit1.Authority", in_signature="(sa{sv})sa{ss}us",
                         out_signature="(bba{ss})")
    def CheckAuthorization(self, subject, action, details, flags, cancellation):
        answers = read_state(self.state_path).get("polkit")
        if answers is None:
            raise NoPolkit("no polkit here")
        if flags != 0 or subject[0] != "system-bus-name":
            raise FirewalldError("the watcher asked polkit with interaction, or not for itself")
        answer = answers.get(action, "no")
        return (answer == "yes", answer == "auth_admin", dbus.Dictionary({}, signature="ss"))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    service = Firewalld(bus, sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else os.devnull)
    name = dbus.service.BusName(NAME, bus)
    authority = Polkit(bus, sys.argv[2])
    polkit = dbus.service.BusName("org.freedesktop.PolicyKit1", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
