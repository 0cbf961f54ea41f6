"""Finds the Quillory advertisement with python-zeroconf and reports it as
JSON lines: the resolved service, then whether it was withdrawn, then whether
a fresh query still finds it. Usage: resolve.py <interface address>."""
import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf, const

TYPE = "_quillory._tcp.local."


def say(**fields):
    print(json.dumps(fields), flush=True)


def ttls(zc, name, record_type):
    """The lifetimes the records of one name and type arrived with."""
    return sorted({r.ttl for r in zc.cache.get_all_by_details(name, record_type, const._CLASS_IN)})


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    added, removed = [], threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            added.append(name)
        elif state_change is ServiceStateChange.Removed:
            removed.set()

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    deadline = time.monotonic() + 15
    while not added and time.monotonic() < deadline:
        time.sleep(0.05)
    if not added:
        say(error="not found")
        return 1
    info = zc.get_service_info(TYPE, added[0], timeout=5000)
    if info is None:
        say(error="not resolved", name=added[0])
        return 1
    say(name=info.name, server=info.server, port=info.port,
        txt={k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()},
        addresses=info.parsed_addresses(),
        ttl={"ptr": ttls(zc, TYPE, const._TYPE_PTR), "srv": ttls(zc, info.name, const._TYPE_SRV),
             "txt": ttls(zc, info.name, const._TYPE_TXT), "a": ttls(zc, info.server, const._TYPE_A)})
    say(removed=removed.wait(10))
    zc.close()

    # A fresh cache: does anyone still answer?
    fresh = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    again = ServiceInfo(TYPE, added[0])
    say(still_answers=again.request(fresh, 1500))
    fresh.close()
    return 0


sys.exit(main())
