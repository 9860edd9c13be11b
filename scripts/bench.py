#!/usr/bin/env python3
"""Runs the relay and update cache benchmarks by hand and prints one table; called by "scripts/velmod.sh bench".

Everything runs on 127.0.0.1: one sink, and for every measurement a fresh relay (bench_relay, two layer stacks per
connection, 2 I/O threads) and a fresh HAProxy (TCP mode, 2 threads), so each process's peak memory belongs to one
measurement. Every figure is put beside a baseline measured in the same run, since the machine is noisy.
Every process started here ends with the script: stopped on exit, killed by the kernel if the script dies
(PR_SET_PDEATHSIG), and the bench programs end on their own after --max-seconds anyway.
"""

import atexit
import ctypes
import os
import platform
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MB = 1e6
MIB = 1 << 20
KIB = 1 << 10

RELAY_THREADS = 2
HAPROXY_THREADS = 2
THROUGHPUT_SECONDS = 2.0
WARMUP_SECONDS = 0.5
IDLE_CONNECTIONS = 5000
IDLE_TARGET_KIB = 6
# The slow reader: the client writes this much at full speed while the sink reads at the rate below.
SLOW_BYTES = 256 * MIB
SLOW_RATE = 16 * MIB
SLOW_SECONDS = 3.0
# No bench program outlives this, whatever happens to the script.
PROGRAM_LIFETIME = 600
# The update cache: the repository its start-up scan reads, and the crowd of agents waiting for one missing file.
CACHE_FILES = 100000
CACHE_REQUESTERS = 1000

PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Started:
    """The processes this script started, stopped on exit in reverse order."""

    def __init__(self):
        self.processes = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, preexec_fn=die_with_parent, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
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


class Bench:
    def __init__(self, build_dir):
        self.bin = os.path.join(build_dir, "bench")
        self.started = Started()
        self.temp = tempfile.mkdtemp(prefix="velmod-bench-")
        self.haproxy = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
        self.sink_port = None
        self.rows = []

    def close(self):
        self.started.stop_all()
        shutil.rmtree(self.temp, ignore_errors=True)

    def program(self, name):
        return os.path.join(self.bin, name)

    # The processes under test ------------------------------------------------------------------------------------

    def start_sink(self):
        sink = self.started.start([self.program("bench_load"), "sink", "--threads", "2",
                                   "--max-seconds", str(PROGRAM_LIFETIME)], stdout=subprocess.PIPE, text=True)
        self.sink_port = read_port(sink, "the sink")

    def start_relay(self):
        relay = self.started.start([self.program("bench_relay"), "--target", f"127.0.0.1:{self.sink_port}",
                                    "--threads", str(RELAY_THREADS), "--max-seconds", str(PROGRAM_LIFETIME)],
                                   stdout=subprocess.PIPE, text=True)
        return relay, read_port(relay, "the relay")

    def start_haproxy(self):
        """A fresh HAProxy in the foreground, or (None, None) when it is missing or does not come up."""
        if not self.haproxy:
            return None, None
        for _ in range(3):
            port = free_port()
            config = os.path.join(self.temp, "haproxy.cfg")
            with open(config, "w") as out:
                out.write(f"""global
    nbthread {HAPROXY_THREADS}
    maxconn {IDLE_CONNECTIONS + 1000}
defaults
    mode tcp
    maxconn {IDLE_CONNECTIONS + 1000}
    timeout connect 5s
    timeout client 300s
    timeout server 300s
frontend bench
    bind 127.0.0.1:{port}
    default_backend sink
backend sink
    server sink 127.0.0.1:{self.sink_port}
""")
            log = open(os.path.join(self.temp, "haproxy.log"), "w")
            haproxy = self.started.start([self.haproxy, "-db", "-f", config], stdout=log, stderr=log)
            log.close()
            if wait_listening(port) and haproxy.poll() is None:
                return haproxy, port
            self.started.stop(haproxy)
        with open(os.path.join(self.temp, "haproxy.log")) as log:
            sys.stderr.write("bench: HAProxy did not start:\n" + log.read())
        return None, None

    def middles(self):
        """The two processes under test, each fresh: (name, process or None, port or None)."""
        relay, relay_port = self.start_relay()
        yield "relay", relay, relay_port
        self.started.stop(relay)
        haproxy, haproxy_port = self.start_haproxy()
        yield "HAProxy", haproxy, haproxy_port
        if haproxy:
            self.started.stop(haproxy)

    # One load run ------------------------------------------------------------------------------------------------

    def load(self, mode, port, connections, cpu_of=None, extra=()):
        args = [self.program("bench_load"), mode, "--target", str(port), "--connections", str(connections),
                "--seconds", str(THROUGHPUT_SECONDS), "--warmup", str(WARMUP_SECONDS)] + list(extra)
        if cpu_of:
            args += ["--cpu-of", str(cpu_of)]
        process = self.started.start(args, stdout=subprocess.PIPE, text=True)
        try:
            out, _ = process.communicate(timeout=60)
        finally:
            self.started.stop(process)
        if process.returncode != 0:
            return None
        figures = dict(field.split("=") for field in out.split())
        return {key: float(value) for key, value in figures.items()}

    # The measurements --------------------------------------------------------------------------------------------

    def throughput(self, upload, connections):
        mode = "up" if upload else "down"
        label = f"{'upload' if upload else 'download'}, {connections} connection{'s' if connections > 1 else ''}"
        speed, cpu, peak = {}, {}, {}
        for name, process, port in self.middles():
            if not process:
                continue
            figures = self.load(mode, port, connections, cpu_of=process.pid)
            if figures:
                speed[name] = figures["bytes"] / figures["seconds"] / MB
                if figures["cpu_seconds"] >= 0 and figures["bytes"] > 0:
                    cpu[name] = figures["cpu_seconds"] * 1e9 / figures["bytes"]
            peak[name] = peak_mib(process)
        figures = self.load(mode, self.sink_port, connections)
        if figures:
            speed["direct"] = figures["bytes"] / figures["seconds"] / MB
        self.row(f"{label}: throughput", "MB/s", speed.get("relay"),
                 [("HAProxy", speed.get("HAProxy")), ("direct", speed.get("direct"))])
        self.row(f"{label}: CPU per byte", "ns/B", cpu.get("relay"), [("HAProxy", cpu.get("HAProxy"))])
        self.row(f"{label}: peak memory", "MiB", peak.get("relay"), [("HAProxy", peak.get("HAProxy"))])

    def slow_reader(self):
        peak = {}
        for name, process, port in self.middles():
            if not process:
                continue
            self.load("up", port, 1, extra=["--bytes-per-connection", str(SLOW_BYTES),
                                            "--sink-rate", str(SLOW_RATE), "--warmup", "0",
                                            "--seconds", str(SLOW_SECONDS)])
            peak[name] = peak_mib(process)
        self.row(f"slow reader ({SLOW_RATE // MIB} MiB/s, {SLOW_BYTES // MIB} MiB sent): peak memory", "MiB",
                 peak.get("relay"), [("HAProxy", peak.get("HAProxy"))])

    def idle_memory(self):
        per_connection = {}
        for name, process, port in self.middles():
            if not process:
                continue
            time.sleep(0.2)
            before = status_kib(process, "VmRSS")
            clients = self.started.start([self.program("bench_load"), "idle", "--target", str(port),
                                          "--connections", str(IDLE_CONNECTIONS), "--hold-seconds", "60"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ready = clients.stdout.readline().split()
            if len(ready) == 2 and ready[0] == "ready" and int(ready[1]) == IDLE_CONNECTIONS:
                time.sleep(0.5)
                after = status_kib(process, "VmRSS")
                if before is not None and after is not None:
                    per_connection[name] = (after - before) / IDLE_CONNECTIONS
            else:
                sys.stderr.write(f"bench: {name}: not every idle connection came up\n")
            # A line or the end of input lets the clients close and leave; stop() ends them if they do not.
            clients.stdin.close()
            try:
                clients.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            self.started.stop(clients)
        self.row(f"idle relayed connection at {IDLE_CONNECTIONS} (target <= {IDLE_TARGET_KIB} KiB)", "KiB",
                 per_connection.get("relay"), [("HAProxy", per_connection.get("HAProxy"))])

    def figure_lines(self, args, timeout):
        """Runs a program that prints "<name> key=value ..." lines; {name: {key: value}} of what it printed."""
        process = self.started.start(args, stdout=subprocess.PIPE, text=True)
        try:
            out, _ = process.communicate(timeout=timeout)
        finally:
            self.started.stop(process)
        lines = {}
        for line in out.splitlines():
            words = line.split()
            lines[words[0]] = {key: float(value) for key, value in (w.split("=") for w in words[1:])}
        return lines

    def micro(self):
        lines = self.figure_lines([self.program("bench_micro")], 120)
        compress = lines.get("compress")
        if compress:
            size = compress["input"]
            plain = size / compress["plain_seconds"] / MB
            self.row("deflate, io filter on the whole sample: speed", "MB/s", size / compress["filter_seconds"] / MB,
                     [("plain zlib", plain)])
            self.row("deflate, io filter on a link's output path: speed", "MB/s",
                     size / compress["path_seconds"] / MB, [("plain zlib", plain)])
            self.row("deflate, io filter on a link's output path: output", "% in",
                     100 * compress["path_output"] / size, [("plain zlib", 100 * compress["plain_output"] / size)])
        commands = lines.get("commands")
        if commands:
            self.row("framed commands through a layer pair", "k/s", commands["layers_per_second"] / 1e3,
                     [("bare socket", commands["bare_per_second"] / 1e3)])

    def cache(self):
        # Its scratch directory lies in ours, so it goes with ours even if the program is killed.
        lines = self.figure_lines([self.program("bench_cache"), "--dir", self.temp, "--files", str(CACHE_FILES),
                                   "--requesters", str(CACHE_REQUESTERS)], PROGRAM_LIFETIME)
        scan = lines.get("scan", {})
        size = f", {scan['bytes'] / MB:.0f} MB" if scan else ""
        self.row(f"cache start-up scan of {CACHE_FILES} files{size}: cache_t::create", "s", scan.get("scan_seconds"),
                 [("walk: lstat + read every byte", scan.get("walk_seconds"))])
        waiters = lines.get("waiters", {})
        contexts = waiters.get("contexts")
        verdict = "ok" if contexts == 1 and waiters.get("all_served") == 1 else "FAILED"
        crowd = f"{CACHE_REQUESTERS} requesters of one missing file"
        self.row(f"{crowd}: download contexts handed out, all served: {verdict}", "count", contexts,
                 [("exactly", 1)])

        def ms(key):
            seconds = waiters.get(key)
            return seconds * 1e3 if seconds is not None and seconds >= 0 else None
        self.row(f"{crowd}: its download run, until all on_files_ready", "ms", ms("download_seconds"),
                 [("all served from a ready file", ms("ready_seconds"))])

    # The table ---------------------------------------------------------------------------------------------------

    def row(self, what, unit, ours, baselines):
        self.rows.append((what, unit, ours, baselines))

    def print_table(self):
        def number(value):
            if value is None:
                return "-"
            return f"{value:.0f}" if abs(value) >= 1000 else f"{value:.3g}"

        head = ("measurement", "unit", "velmod", "baseline", "value", "velmod/baseline")
        lines = []
        for what, unit, ours, baselines in self.rows:
            for i, (name, value) in enumerate(baselines):
                ratio = ours / value if ours is not None and value else None
                lines.append((what if i == 0 else "", unit if i == 0 else "", number(ours) if i == 0 else "", name,
                              number(value) if value is not None else self.missing(name),
                              f"{ratio:.3f}" if ratio is not None else "-"))
        widths = [max(len(line[i]) for line in [head] + lines) for i in range(len(head))]
        for line in [head] + lines:
            cells = [line[0].ljust(widths[0]), line[1].ljust(widths[1])] + \
                    [line[2].rjust(widths[2]), "  " + line[3].ljust(widths[3])] + \
                    [line[4].rjust(widths[4]), line[5].rjust(widths[5])]
            print("  ".join(cells).rstrip())

    def missing(self, name):
        return "not installed" if name == "HAProxy" and not self.haproxy else "failed"

    def describe(self):
        haproxy = "not installed"
        if self.haproxy:
            version = subprocess.run([self.haproxy, "-v"], capture_output=True, text=True).stdout.split("\n")[0]
            haproxy = " ".join(version.split()[:3])
        print(f"velmod-proxy bench on {platform.node()}, {os.cpu_count()} CPUs, Linux {platform.release()}, "
              f"{haproxy}")
        print(f"loopback only; relay: {RELAY_THREADS} I/O threads; HAProxy: TCP mode, {HAPROXY_THREADS} threads; "
              f"throughput over {THROUGHPUT_SECONDS:g} s after {WARMUP_SECONDS:g} s; MB = 10^6 bytes, MiB = 2^20")
        print()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py <build directory with -DVELMOD_BENCH=ON>")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(sys.argv[1])
    atexit.register(bench.close)
    # A signal ends the script through sys.exit, so the exit handler stops what was started.
    for stop_signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop_signal, lambda number, frame: sys.exit(128 + number))
    bench.describe()
    bench.start_sink()
    for upload in (True, False):
        for connections in (1, 64):
            bench.throughput(upload, connections)
    bench.slow_reader()
    bench.idle_memory()
    bench.micro()
    bench.cache()
    bench.print_table()


if __name__ == "__main__":
    main()
