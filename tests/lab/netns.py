"""Two network namespaces joined by a veth pair, as the labs stand them up:
a host on each side of one link. `run_on_link` makes them (skipping, exit
status 77, where this machine cannot), hands them to the lab, and tears
them down afterwards with every process still in them, also when the lab
fails or is stopped with SIGTERM. The lab's files are kept when it fails
or when asked to."""

import os
import shutil
import signal
import subprocess
import tempfile

SKIP = 77


def run(cmd, check=True):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), result.returncode, result.stderr.strip()))
    return result


class End:
    """One side of the link: its namespace and the veth end in it."""

    def __init__(self, namespace, interface):
        self.namespace = namespace
        self.interface = interface

    def configure(self, mac, address=None, loopback=True):
        """IPv6 off (so the kernel sends nothing of its own), the MAC, an
        address where given, and the link up."""
        run(["ip", "netns", "exec", self.namespace, "sysctl", "-qw",
             "net.ipv6.conf.%s.disable_ipv6=1" % self.interface])
        run(["ip", "-n", self.namespace, "link", "set", self.interface, "address", mac])
        if address:
            run(["ip", "-n", self.namespace, "addr", "add", address, "dev", self.interface])
        run(["ip", "-n", self.namespace, "link", "set", self.interface, "up"])
        if loopback:
            run(["ip", "-n", self.namespace, "link", "set", "lo", "up"])


def run_on_link(name, ends, keep, lab):
    """Makes namespaces and veth ends named by `ends` ((namespace, interface)
    twice), then returns `lab(first, second, workdir)`, the lab's exit
    status; `name` names the lab in messages and its files' folder."""
    first, second = End(*ends[0]), End(*ends[1])
    if run(["ip", "netns", "add", first.namespace], check=False).returncode != 0:
        print("SKIP: cannot create network namespaces here")
        return SKIP

    def terminate(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)

    workdir = tempfile.mkdtemp(prefix="ixsentry-%s." % name.replace(" ", "-"))
    rc = 1
    try:
        if (run(["ip", "netns", "add", second.namespace], check=False).returncode != 0
                or run(["ip", "link", "add", first.interface, "type", "veth", "peer", "name", second.interface],
                       check=False).returncode != 0):
            print("SKIP: cannot create a veth pair between network namespaces here")
            rc = SKIP
            return rc
        for end in (first, second):
            run(["ip", "link", "set", end.interface, "netns", end.namespace])
        rc = lab(first, second, workdir)
    except RuntimeError as error:
        print("FAIL: %s set-up: %s" % (name, error))
    finally:
        for end in (first, second):
            for pid in run(["ip", "netns", "pids", end.namespace], check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", end.namespace], check=False)
        if rc in (0, SKIP) and not keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("%s files: %s" % (name, workdir))
    return rc
