#!/usr/bin/python3
"""A stand-in for firewalld on a private bus: the methods the network watcher
asks, answered from a JSON file that is read again for every call, so a test
can change the firewall while the program runs.

    fake_firewalld.py BUS_ADDRESS STATE_FILE

prints "ready" once it owns firewalld's name. The state file holds:
  default_zone  the zone of an interface that has none of its own
  interfaces    interface name -> zone ("" for none)
  zones         zone name -> {"target": ..., "ports": [[port, protocol]], "services": [...]}
  services      service name -> {"ports": [[port, protocol]]}
  panic         panic mode (optional)
  fail          when present, every call fails with this text
"""

import json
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


def ports(entries):
    return dbus.Array([dbus.Struct(e, signature="ss") for e in entries], signature="(ss)")


class Firewalld(dbus.service.Object):
    def __init__(self, bus, state_path):
        super().__init__(bus, PATH)
        self.state_path = state_path

    def state(self):
        with open(self.state_path) as f:
            state = json.load(f)
        if "fail" in state:
            raise FirewalldError(state["fail"])
        return state

    def find(self, kind, name, code):
        found = self.state()[kind].get(name)
        if found is None:
            raise FirewalldError(code + ": " + name)
        return found

    @dbus.service.method(NAME, in_signature="", out_signature="s")
    def getDefaultZone(self):
        return self.state()["default_zone"]

    @dbus.service.method(NAME, in_signature="", out_signature="b")
    def queryPanicMode(self):
        return self.state().get("panic", False)

    @dbus.service.method(NAME, in_signature="s", out_signature="a{sv}")
    def getServiceSettings2(self, name):
        service = self.find("services", name, "INVALID_SERVICE")
        return dbus.Dictionary({
            "version": dbus.String(""),
            "short": dbus.String(name),
            "ports": ports(service["ports"]),
            "modules": dbus.Array([], signature="s"),
        }, signature="sv")

    @dbus.service.method(ZONE, in_signature="s", out_signature="s")
    def getZoneOfInterface(self, interface):
        return self.state()["interfaces"].get(interface, "")

    @dbus.service.method(ZONE, in_signature="s", out_signature="a{sv}")
    def getZoneSettings2(self, name):
        zone = self.find("zones", name, "INVALID_ZONE")
        # Keys in firewalld's order, with some the watcher doesn't read.
        return dbus.Dictionary({
            "short": dbus.String(name),
            "target": dbus.String(zone["target"]),
            "services": dbus.Array(zone.get("services", []), signature="s"),
            "ports": ports(zone.get("ports", [])),
            "icmp_block_inversion": dbus.Boolean(False),
            "forward_ports": dbus.Array([], signature="(ssss)"),
            "rules_str": dbus.Array(zone.get("rules", []), signature="s"),
        }, signature="sv")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    service = Firewalld(bus, sys.argv[2])
    name = dbus.service.BusName(NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
