"""A network namespace whose loopback holds addresses that stand for one computer's prefix
and for visitors from elsewhere, for the tests and the benchmark that flood the real
station from many address groups. Nothing in it reaches outside: its only interface is its
own loopback (all of 127.0.0.0/8 and ::1, and the addresses below).

- `ONE_56`: the first address of each of the 256 /64s of one /56 (what one home is given);
- `ACROSS_48`: the first address of 300 /64s spread across one /48;
- `VISITORS`: addresses each of a /48 of its own, for fresh visitors.

As a module: `SpreadNamespace` makes one (root only) and `enter()` moves this process, and
what it starts afterwards, into it. As a program (`spread_namespace.py add NAME` or
`del NAME`) it makes or removes one by name, `add` printing each address as "KIND ADDRESS"
("one-56", "across-48", "visitor"), for programs that are not python.
"""
import ctypes
import ipaddress
import os
import socket
import subprocess
import sys

CLONE_NEWNET = 0x40000000


def _normal(text):
    return str(ipaddress.ip_address(text))


ONE_56 = [_normal(f"fd00:105:0:{i:x}::1") for i in range(256)]
ACROSS_48 = [_normal(f"fd00:107:0:{i * 217:x}::1") for i in range(300)]
VISITORS = [_normal(f"fd00:{0x200 + i:x}::1") for i in range(40)]
KINDS = {"one-56": ONE_56, "across-48": ACROSS_48, "visitor": VISITORS}


def loopback_for(source):
    """The station's loopback address a client bound to `source` connects to, and its
    family."""
    return ("::1", socket.AF_INET6) if ":" in source else ("127.0.0.1", socket.AF_INET)


def host_for(source, port):
    """The Host (and Origin) of the station as a client from `source` names it."""
    return f"[::1]:{port}" if ":" in source else f"127.0.0.1:{port}"


def add(name):
    """Makes namespace `name` with its loopback up and every address on it; the failure's
    text, or None."""
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        return made.stderr.strip() or "ip netns add failed"
    batch = "link set lo up\n" + "".join(f"addr add {a}/128 dev lo nodad\n" for kind in KINDS.values() for a in kind)
    filled = subprocess.run(["ip", "-n", name, "-batch", "-"], input=batch, capture_output=True, text=True)
    if filled.returncode != 0:
        remove(name)
        return filled.stderr.strip() or "ip -batch failed"
    return None


def remove(name):
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


class SpreadNamespace:
    """One namespace of this process's own, removed by `close`."""

    def __init__(self, name=None):
        self.name = name or f"vxs{os.getpid() % 100000}"
        self.fault = add(self.name) if os.geteuid() == 0 else "making a network namespace needs root"

    @property
    def ready(self):
        return self.fault is None

    def enter(self):
        """Moves the calling thread into the namespace: call it before any thread or child
        is started, so that all of them are in it too."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def close(self):
        if self.ready:
            remove(self.name)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("add", "del"):
        print("usage: spread_namespace.py add|del NAME", file=sys.stderr)
        return 2
    if argv[1] == "del":
        remove(argv[2])
        return 0
    fault = add(argv[2])
    if fault:
        print(fault, file=sys.stderr)
        return 1
    for kind, addresses in KINDS.items():
        for a in addresses:
            print(kind, a)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
