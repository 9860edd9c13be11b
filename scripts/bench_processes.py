"""The processes a bench run starts, and what it reads of them in /proc.

Every process started here ends with the run: stopped on exit in reverse order, killed by the kernel if the driver
dies (PR_SET_PDEATHSIG), and the bench programs end on their own after --max-seconds anyway.
"""

import ctypes
import os
import resource
import signal
import socket
import subprocess
import sys
import time

KIB = 1 << 10
PR_SET_PDEATHSIG = 1
# The soft descriptor limit every process started here gets, when the hard limit allows it or we may raise it.
WANTED_DESCRIPTORS = 65536


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def raise_descriptor_limit():
    """Raises this process's descriptor limit, which every child inherits; returns the soft limit reached."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < WANTED_DESCRIPTORS:
        try:
            # Only root may raise the hard limit.
            resource.setrlimit(resource.RLIMIT_NOFILE, (WANTED_DESCRIPTORS, WANTED_DESCRIPTORS))
            return WANTED_DESCRIPTORS
        except (ValueError, OSError):
            pass
    soft = hard if hard == resource.RLIM_INFINITY else min(hard, max(soft, WANTED_DESCRIPTORS))
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft


class Started:
    """The processes this run started, stopped on exit in reverse order."""

    def __init__(self):
        self.processes = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, preexec_fn=die_with_parent, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process, stop_signal=signal.SIGTERM):
        if process.poll() is None:
            process.send_signal(stop_signal)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.processes:
            self.processes.remove(process)

    def stop_all(self):
        for process in reversed(list(self.processes)):
            self.stop(process)


def read_port(process, what):
    """The "port <n>" line a bench program prints once it listens."""
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        raise RuntimeError(f"{what} did not start")
    return int(line[1])


def figures_of(line):
    """{key: float} of a "<name> [<number>] key=value ..." line a bench program printed."""
    return {key: float(value) for key, value in (word.split("=") for word in line.split() if "=" in word)}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, read from /proc/net/tcp without connecting to it."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                return True
    return False


def wait_listening_quietly(process, port, seconds=30.0):
    """Waits for the port to listen without a probe connection, which a proxy would relay; False if it never did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        if listening(port):
            return True
        time.sleep(0.01)
    return False


def status_kib(process, field):
    """A "Vm..." line of /proc/<pid>/status in KiB; None when the process has gone."""
    try:
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    sys.stderr.write(f"bench: process {process.args[0]} has gone\n")
    return None


def peak_mib(process):
    peak = status_kib(process, "VmHWM")
    return peak / KIB if peak is not None else None


def descriptor_count(process, sockets_only=False):
    """Open descriptors of the process, or only its sockets; None when it has gone."""
    try:
        names = os.listdir(f"/proc/{process.pid}/fd")
    except OSError:
        return None
    if not sockets_only:
        return len(names)
    count = 0
    for name in names:
        try:
            count += os.readlink(f"/proc/{process.pid}/fd/{name}").startswith("socket:")
        except OSError:
            continue
    return count


def unprivileged_user():
    """A user to run a server as when we are root, so it never runs with our rights; None when we are not root."""
    if os.geteuid() != 0:
        return None
    import pwd
    for name in ("nobody", "www-data"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None
