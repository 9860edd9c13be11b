#!/usr/bin/env python3
"""Runs the benchmarks by hand and prints one table; called by "scripts/velmod.sh bench".

Everything runs on 127.0.0.1. velmod-proxy runs at its default pool of 2 I/O threads, fresh for each measurement so
that its memory belongs to one measurement, driven by bench_load (raw bytes behind a server's authorisation) and
bench_agents (fake agents and a fake server playing whole sessions). Each figure stands beside a baseline measured
in the same run: the same load over a direct link, through HAProxy (TCP mode, 2 threads; at its defaults and tuned
for bulk transfer), from nginx (2 workers), or the layer relay bench_relay. Every process started here ends with the
script, and every temporary file goes.
"""

import atexit
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import bench_bodies
import bench_bulk
import bench_drain
import bench_hostile
import bench_pipelined
from bench_processes import (KIB, Started, descriptor_count, figures_of, peak_mib, raise_descriptor_limit,
                             read_port, status_kib)
from bench_servers import HAPROXY_THREADS, HAPROXY_TUNED_BUFSIZE, POOL_SIZE, PROGRAM_LIFETIME, Servers
from bench_table import Table

MB = 1e6
MIB = 1 << 20

THROUGHPUT_SECONDS = 2.0
WARMUP_SECONDS = 0.5
# Raw relay throughput: each connection's sender writes this many bytes and half-closes; a run's figure is the whole
# transfer, each byte counted at the receiving end up to the end of stream.
THROUGHPUT_BUDGETS = {1: 1 << 30, 64: 32 << 20}
# The machine is shared: each throughput is the best of this many runs, the relays taking turns.
THROUGHPUT_REPEATS = 2
# What bench_load may take for a run with a byte budget before it gives up (and fails), and the driver's margin.
LOAD_MAX_SECONDS = 120
LOAD_TIMEOUT_MARGIN = 30
# The raw relays beside velmod-proxy: HAProxy at its defaults, HAProxy tuned for bulk transfer, the layer relay.
RELAY_BASELINES = ("HAProxy", "HAProxy tuned", "layer relay")
# Peak memory of the raw relay at 64 connections, at most this many times the tuned HAProxy's.
PEAK_MEMORY_FACTOR = 2
# Idle pairs per measurement; VELMOD_BENCH_IDLE_PAIRS="1000,5000,9000" measures at each count in turn instead.
IDLE_PAIRS = 10000
IDLE_PAIRS_VARIABLE = "VELMOD_BENCH_IDLE_PAIRS"
IDLE_TARGET_KIB = 3.3
# Compressed pairs hold zlib's state on both links: fewer of them show its cost.
COMPRESSED_IDLE_PAIRS = 1000
# The slow reader: the client writes this much at full speed, then half-closes, while the sink reads it all at the
# rate below.
SLOW_BYTES = 256 * MIB
SLOW_RATE = 16 * MIB
# The slow reader of framed bodies: agents that never authorise each send one command with a body this large to a
# server that reads nothing. The proxy may hold each body once (its output mark aside), never a copy beside it.
SLOW_BODY_AGENTS = 3
SLOW_BODY_BYTES = 48 * MIB
SLOW_BODY_SETTLE_SECONDS = 1.0
# Framed commands: pairs relaying small commands both ways.
COMMAND_PAIRS = 64
COMMAND_TARGET = 200000
# Cached delivery: a list of 20 files of 5 MB, to rounds of agents at once.
DELIVERY_ROUNDS = (1, 10, 100)
# The clients' receiving and checking costs more CPU than sending by sendfile: with fewer threads than the CPUs the
# servers leave free, the rows measured the load generator, not the server.
DELIVERY_CLIENT_THREADS = max(4, (os.cpu_count() or 1) - POOL_SIZE)
# Crowd: agents asking at once for one list the proxy does not hold yet.
CROWD_AGENTS = 1000
# Start-up: a repository of this many files, best of a few starts.
STARTUP_FILES = 100000
STARTUP_REPEATS = 3
STARTUP_TARGET_SECONDS = 1.0
STARTED_LINE = "Proxy started, wait for client connections"
# Soak: whole compressed sessions at once, in rounds. The allocator keeps what the sessions freed, and each round
# makes more of those pages resident until the RSS reaches the rounds' peak heap: memory counts as stable when the
# last round adds at most this share to the round before.
SOAK_AGENTS = 1000
SOAK_ROUNDS = 5
SOAK_GROWTH = 0.05
# The update cache bench: the repository its start-up scan reads, and the crowd of requesters of one missing file.
CACHE_FILES = 100000
CACHE_REQUESTERS = 1000
# Lists of many files: a merge of the long list beside one of the short list, and what merging or pruning the long
# one costs an unrelated pair's round trips. Every cache call measured is given at most CACHE_CAP_SECONDS.
MERGE_FILES = 10000
MERGE_SMALL_FILES = 1000
# A merge that grows linearly takes about MERGE_FILES / MERGE_SMALL_FILES times the short list's time; the rest is
# slack for a shared machine and the short list's fixed costs.
MERGE_RATIO_LIMIT = 15
STALL_TARGET_MS = 50
CACHE_CAP_SECONDS = 60


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def idle_pair_counts():
    """The idle rows' pair counts: those VELMOD_BENCH_IDLE_PAIRS names, comma-separated, or IDLE_PAIRS."""
    text = os.environ.get(IDLE_PAIRS_VARIABLE, "").strip()
    if not text:
        return [IDLE_PAIRS]
    try:
        counts = [int(word) for word in text.split(",")]
    except ValueError:
        counts = []
    if not counts or any(count < 1 for count in counts):
        sys.exit(f"bench: {IDLE_PAIRS_VARIABLE} takes whole numbers above 0, comma-separated (\"1000,5000,9000\")")
    return counts


class Bench:
    def __init__(self, build_dir):
        # Read before anything is made, so that a wrong value stops the run with nothing to clean.
        self.idle_pair_counts = idle_pair_counts()
        self.started = Started()
        self.temp = tempfile.mkdtemp(prefix="velmod-bench-")
        self.descriptors = raise_descriptor_limit()
        self.servers = Servers(build_dir, self.started, self.temp, self.descriptors)
        self.table = Table()
        self.sinks = {}
        # Each idle pair costs the proxy two descriptors, and the clients and the sink one each.
        self.most_idle_pairs = (self.descriptors - 200) // 2

    def close(self):
        self.started.stop_all()
        shutil.rmtree(self.temp, ignore_errors=True)

    def program(self, name):
        return self.servers.program(name)

    def row(self, *args, **kwargs):
        self.table.row(*args, **kwargs)

    def haproxy_missing(self):
        return "not installed" if not self.servers.haproxy else "failed"

    # bench_load: raw relaying ------------------------------------------------------------------------------------

    def sink(self, negotiate):
        """The load's server end, one per kind of negotiation, started on first use."""
        if negotiate not in self.sinks:
            sink = self.started.start([self.program("bench_load"), "sink", "--threads", "2", "--negotiate", negotiate,
                                       "--max-seconds", str(PROGRAM_LIFETIME)], stdout=subprocess.PIPE, text=True)
            self.sinks[negotiate] = read_port(sink, "the sink")
        return self.sinks[negotiate]

    def load(self, mode, port, connections, budget, cpu_of=None, sink_rate=0):
        """One bench_load run through port, budget bytes per connection: its figures over the whole transfer, or
        None when it failed, bytes that did not arrive included (bench_load says why on stderr)."""
        max_seconds = LOAD_MAX_SECONDS + (budget / sink_rate if sink_rate else 0)
        args = [self.program("bench_load"), mode, "--target", str(port), "--connections", str(connections),
                "--negotiate", "raw", "--bytes-per-connection", str(budget), "--max-seconds", f"{max_seconds:g}"]
        if sink_rate:
            args += ["--sink-rate", str(sink_rate)]
        if cpu_of:
            args += ["--cpu-of", str(cpu_of)]
        process = self.started.start(args, stdout=subprocess.PIPE, text=True)
        try:
            out, _ = process.communicate(timeout=max_seconds + LOAD_TIMEOUT_MARGIN)
        except subprocess.TimeoutExpired:
            sys.stderr.write(f"bench: bench_load {mode} through port {port} did not finish\n")
            return None
        finally:
            self.started.stop(process)
        if process.returncode != 0:
            return None
        return figures_of("load " + out)

    def throughput(self, upload, connections):
        mode = "up" if upload else "down"
        budget = THROUGHPUT_BUDGETS[connections]
        label = (f"raw relay, {'upload' if upload else 'download'}, {connections} connection"
                 f"{'s' if connections > 1 else ''} x {budget // MIB} MiB")
        sink = self.sink("raw")
        speed, cpu, peak = {}, {}, {}
        # Relays that lost bytes in any run: none of their figures count.
        failed = set()

        def keep(table, name, value, better):
            if value is not None and (name not in table or better(value, table[name])):
                table[name] = value
        for _ in range(THROUGHPUT_REPEATS):
            for name, process, port in self.servers.middles(sink, connections):
                if not process:
                    continue
                figures = self.load(mode, port, connections, budget, cpu_of=process.pid)
                if not figures:
                    failed.add(name)
                    continue
                keep(speed, name, figures["bytes"] / figures["seconds"] / MB, lambda a, b: a > b)
                if figures["cpu_seconds"] >= 0:
                    keep(cpu, name, figures["cpu_seconds"] * 1e9 / figures["bytes"], lambda a, b: a < b)
                keep(peak, name, peak_mib(process), lambda a, b: a > b)
            figures = self.load(mode, sink, connections, budget)
            if figures:
                keep(speed, "direct", figures["bytes"] / figures["seconds"] / MB, lambda a, b: a > b)
            else:
                failed.add("direct")

        def of(table, name):
            return "failed" if name in failed else table.get(name)

        def verdict(table, name, holds):
            # Lost bytes miss any target; a baseline without a figure leaves it unjudged.
            ours, theirs = of(table, "velmod-proxy"), of(table, name)
            if ours == "failed":
                return False
            if ours is None or theirs in (None, "failed"):
                return None
            return holds(ours, theirs)

        def at_least(ours, theirs):
            return ours >= theirs

        def at_most(ours, theirs):
            return ours <= theirs
        speed_target = [(">= HAProxy", verdict(speed, "HAProxy", at_least)),
                        (">= HAProxy tuned", verdict(speed, "HAProxy tuned", at_least))]
        cpu_target = None
        if connections == 1:
            # One connection is held to the better HAProxy of the run, at no more CPU per byte than that one spends.
            better = max(("HAProxy", "HAProxy tuned"),
                         key=lambda name: speed[name] if isinstance(speed.get(name), float) else -1.0)
            at = 0 if better == "HAProxy" else 1
            speed_target = [None, None]
            speed_target[at] = (">= the better HAProxy", verdict(speed, better, at_least))
            cpu_target = [None, None]
            cpu_target[at] = ("<= the better HAProxy's", verdict(cpu, better, at_most))
        # Each target stands on the line of the baseline it names.
        self.row(f"{label}: throughput", "MB/s", of(speed, "velmod-proxy"),
                 [(name, of(speed, name)) for name in ("HAProxy", "HAProxy tuned", "direct", "layer relay")],
                 target=speed_target, missing=self.haproxy_missing())
        self.row(f"{label}: CPU per byte", "ns/B", of(cpu, "velmod-proxy"),
                 [(name, of(cpu, name)) for name in RELAY_BASELINES], target=cpu_target,
                 missing=self.haproxy_missing())
        memory_target = None
        if connections == 64:
            memory_target = [None, (f"<= {PEAK_MEMORY_FACTOR}x HAProxy tuned",
                                    verdict(peak, "HAProxy tuned", lambda ours, theirs:
                                            ours <= PEAK_MEMORY_FACTOR * theirs))]
        self.row(f"{label}: peak memory", "MiB", of(peak, "velmod-proxy"),
                 [(name, of(peak, name)) for name in RELAY_BASELINES], target=memory_target,
                 missing=self.haproxy_missing())

    def slow_reader(self):
        peak = {}
        for name, process, port in self.servers.middles(self.sink("raw"), 1):
            if not process:
                continue
            figures = self.load("up", port, 1, SLOW_BYTES, sink_rate=SLOW_RATE)
            peak[name] = peak_mib(process) if figures else "failed"
        self.row(f"slow reader ({SLOW_RATE // MIB} MiB/s, {SLOW_BYTES // MIB} MiB sent, all delivered): peak memory",
                 "MiB", peak.get("velmod-proxy"), [(name, peak.get(name)) for name in RELAY_BASELINES],
                 missing=self.haproxy_missing())

    def slow_bodies(self):
        """Peak RSS growth of the proxy while unauthorised agents send large framed bodies to a server that never
        reads; the baseline is the bodies themselves, each held once."""
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(SLOW_BODY_AGENTS)
        held = []
        stop = threading.Event()

        def accept_and_hold():
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(server.accept()[0])
                except OSError:
                    pass
        acceptor = threading.Thread(target=accept_and_hold, daemon=True)
        acceptor.start()
        proxy, port = self.servers.start_proxy(server.getsockname()[1])
        growth = None
        if proxy:
            time.sleep(0.2)
            before = status_kib(proxy, "VmRSS")
            body = b"b" * SLOW_BODY_BYTES
            command = f"0 BIG_BODY T{SLOW_BODY_BYTES} p\r\n".encode() + body + b"\r\n"
            sent = [0] * SLOW_BODY_AGENTS
            agents = []

            def send(index):
                agent = socket.create_connection(("127.0.0.1", port))
                agents.append(agent)
                view = memoryview(command)
                try:
                    while view:
                        count = agent.send(view[:1 << 20])
                        sent[index] += count
                        view = view[count:]
                except OSError:
                    pass
            senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(SLOW_BODY_AGENTS)]
            for sender in senders:
                sender.start()
            # Done when every byte went out or the writes stall because the proxy stopped reading.
            last, still_since = None, time.monotonic()
            while time.monotonic() - still_since < SLOW_BODY_SETTLE_SECONDS and time.monotonic() - still_since < 60:
                time.sleep(0.1)
                if sum(sent) != last:
                    last, still_since = sum(sent), time.monotonic()
            peak = status_kib(proxy, "VmHWM")
            if before is not None and peak is not None:
                growth = (peak - before) / KIB
            for agent in agents:
                agent.close()
            self.started.stop(proxy)
        stop.set()
        acceptor.join()
        for connection in held:
            connection.close()
        server.close()
        bodies = SLOW_BODY_AGENTS * SLOW_BODY_BYTES / MIB
        # Beyond the bodies, the flow-control marks and the buffers of a few reads.
        limit = bodies + 16
        self.row(f"slow reader of framed bodies ({SLOW_BODY_AGENTS} unauthorised agents, {SLOW_BODY_BYTES // MIB} "
                 f"MiB body each, server reads nothing): peak memory growth", "MiB", growth,
                 [("the bodies, each held once", bodies)],
                 target=(f"<= {limit:.0f} MiB", growth <= limit if growth is not None else None))

    def idle_growth(self, process, port, negotiate, pairs):
        """RSS growth of process per idle connection through port, in KiB; None when not all came up."""
        time.sleep(0.2)
        before = status_kib(process, "VmRSS")
        clients = self.started.start([self.program("bench_load"), "idle", "--target", str(port), "--connections",
                                      str(pairs), "--hold-seconds", "120", "--negotiate", negotiate],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = clients.stdout.readline().split()
        growth = None
        if len(ready) == 2 and ready[0] == "ready" and int(ready[1]) == pairs:
            time.sleep(0.5)
            after = status_kib(process, "VmRSS")
            if before is not None and after is not None:
                growth = (after - before) / pairs
        else:
            sys.stderr.write(f"bench: {process.args[0]}: not every idle connection came up\n")
        # The end of input lets the clients close and leave; stop() ends them if they do not.
        clients.stdin.close()
        try:
            clients.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        self.started.stop(clients)
        return growth

    def proxy_idle_growth(self, negotiate, pairs, program=None):
        """RSS growth per idle pair of a fresh proxy (this build's, or program's) in front of the sink, in KiB."""
        proxy, port = self.servers.start_proxy(self.sink(negotiate), program=program)
        if not proxy:
            return None
        try:
            return self.idle_growth(proxy, port, negotiate, pairs)
        finally:
            self.started.stop(proxy)

    def idle_memory(self):
        base = bench_bulk.base_proxy()
        plain, pairs = None, None
        for wanted in self.idle_pair_counts:
            pairs = min(wanted, self.most_idle_pairs)
            per_pair = {}
            for name, process, port in self.servers.middles(self.sink("raw"), pairs):
                if process:
                    per_pair[name] = self.idle_growth(process, port, "raw", pairs)
            plain = self.proxy_idle_growth("plain", pairs)
            # The base build's figures, measured beside ours in the same run.
            based = {}
            if base:
                based = {negotiate: self.proxy_idle_growth(negotiate, pairs, base) for negotiate in ("raw", "plain")}
            limited = "" if pairs == wanted else f" (descriptor limit {self.descriptors})"
            for label, negotiate, ours in (("raw relaying", "raw", per_pair.get("velmod-proxy")),
                                           ("plain framed links", "plain", plain)):
                reached = ours <= IDLE_TARGET_KIB if ours is not None else None
                baselines = [(name, per_pair.get(name)) for name in RELAY_BASELINES]
                if base:
                    baselines.append((f"base build {base}", based[negotiate]))
                self.row(f"idle authorised pair, {label}, at {pairs}{limited}: RSS per pair", "KiB", ours, baselines,
                         target=(f"<= {IDLE_TARGET_KIB} KiB", reached), missing=self.haproxy_missing())
        baselines = [(f"plain framed links at {pairs}", plain)]
        if base:
            baselines.append((f"base build {base}", self.compressed_idle(base)))
        self.row(f"idle authorised pair, compressed links, at {COMPRESSED_IDLE_PAIRS}: RSS per pair", "KiB",
                 self.compressed_idle(), baselines)

    def compressed_idle(self, program=None):
        """RSS growth of the proxy (this build's, or program's) per idle compressed pair (bench_agents plays both
        ends), in KiB."""
        before = []
        process, proxy = self.agents("idle", ["--connections", str(COMPRESSED_IDLE_PAIRS), "--mode", "compressed"],
                                     proxy_options={"program": program},
                                     before_go=lambda proxy: (time.sleep(0.2),
                                                              before.append(status_kib(proxy, "VmRSS"))))
        if not process:
            return None
        ready = process.stdout.readline().split()
        growth = None
        if len(ready) == 2 and int(ready[1]) == COMPRESSED_IDLE_PAIRS and before[0] is not None:
            time.sleep(0.5)
            after = status_kib(proxy, "VmRSS")
            if after is not None:
                growth = (after - before[0]) / COMPRESSED_IDLE_PAIRS
        self.finish(process, proxy, timeout=60)
        return growth

    # bench_agents: whole sessions --------------------------------------------------------------------------------

    def agents(self, mode, args, through_proxy=True, proxy_options=None, before_go=None, middle=None):
        """Starts bench_agents in mode, and a fresh proxy in front of its fake server unless the link is to be
        direct, or the relay that middle(server port) starts, (process, port) or (None, None); before_go(proxy) runs
        before the agents are told where to go: (agents process, proxy or relay or None)."""
        process = self.started.start([self.program("bench_agents"), mode] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        server = read_port(process, "bench_agents")
        proxy, target = None, server
        if middle or through_proxy:
            proxy, target = middle(server) if middle else self.servers.start_proxy(server, **(proxy_options or {}))
            if not proxy:
                self.started.stop(process)
                return None, None
        if before_go:
            before_go(proxy)
        process.stdin.write(f"target {target}\n")
        process.stdin.flush()
        return process, proxy

    def finish(self, *processes, timeout=600):
        """Reads what the first process prints until it ends, then stops them all: its lines."""
        process = processes[0]
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            out = ""
        for each in processes:
            if each:
                self.started.stop(each)
        return out.splitlines()

    def commands(self, compressed):
        mode = "compressed" if compressed else "plain"
        args = ["commands", "--connections", str(COMMAND_PAIRS), "--mode", mode, "--seconds",
                str(THROUGHPUT_SECONDS), "--warmup", str(WARMUP_SECONDS)]
        rates = {}
        # An older build named by VELMOD_BENCH_BASE_PROXY runs beside this one.
        base = bench_bulk.base_proxy()
        runs = [("velmod-proxy", True, None), ("direct", False, None)] + ([("base", True, base)] if base else [])
        for name, through_proxy, program in runs:
            process, proxy = self.agents(args[0], args[1:], through_proxy, proxy_options={"program": program})
            if not process:
                continue
            lines = self.finish(process, proxy, timeout=60)
            if process.returncode == 0 and lines:
                figures = figures_of(lines[-1])
                rates[name] = figures["count"] / figures["seconds"]
        per_thread = rates["velmod-proxy"] / POOL_SIZE if "velmod-proxy" in rates else None
        reached = per_thread >= COMMAND_TARGET if per_thread is not None else None
        baselines = [("target", COMMAND_TARGET), ("direct link, whole load", rates.get("direct"))]
        if base:
            baselines.append((f"base build {base}", rates["base"] / POOL_SIZE if "base" in rates else None))
        self.row(f"framed small commands, {mode}, both ways, {COMMAND_PAIRS} pairs: per I/O thread", "cmd/s",
                 per_thread, baselines, target=(f">= {COMMAND_TARGET // 1000}k/s", reached))

    def delivery(self):
        www = self.servers.private_dir("www-")
        os.chmod(www, 0o755)
        self.finish(self.started.start([self.program("bench_agents"), "files", "--dir", www], stdout=subprocess.PIPE,
                                       text=True))
        rounds = ",".join(str(n) for n in DELIVERY_ROUNDS)
        nginx, nginx_port = self.servers.start_nginx(www)
        served = {}
        if nginx:
            client = self.started.start([self.program("bench_agents"), "http", "--target", str(nginx_port),
                                         "--rounds", rounds, "--threads", str(DELIVERY_CLIENT_THREADS)],
                                        stdout=subprocess.PIPE, text=True)
            for line in self.finish(client, nginx):
                figures = figures_of(line)
                if figures["seconds"] > 0:
                    served[("nginx", int(figures["agents"]))] = figures["bytes"] / figures["seconds"] / MB
        process, proxy = self.agents("deliver", ["--rounds", rounds, "--threads", str(DELIVERY_CLIENT_THREADS)])
        downloads = 0
        if process:
            for line in self.finish(process, proxy):
                figures = figures_of(line)
                downloads += int(figures["downloads"])
                if figures["seconds"] > 0:
                    served[("velmod-proxy", int(figures["agents"]))] = figures["bytes"] / figures["seconds"] / MB
        nginx_missing = "not installed" if not self.servers.nginx else "failed"
        for agents in DELIVERY_ROUNDS:
            ours, theirs = served.get(("velmod-proxy", agents)), served.get(("nginx", agents))
            reached = ours >= theirs if ours is not None and theirs is not None else None
            self.row(f"cached SRS_UPDATE of a 100 MB list to {agents} agent{'s' if agents > 1 else ''} at once",
                     "MB/s", ours, [("nginx", theirs)], target=(">= nginx", reached), missing=nginx_missing)
        self.row("cached delivery rounds: downloads from the server", "count", downloads, [("exactly", 0)],
                 target=("none", downloads == 0 if process else None))

    def crowd(self):
        process, proxy = self.agents("crowd", ["--agents", str(CROWD_AGENTS)])
        figures = {}
        if process:
            lines = self.finish(process, proxy)
            figures = figures_of(lines[-1]) if lines else {}
        downloads = figures.get("downloads")
        served = process is not None and process.returncode == 0
        self.row(f"{CROWD_AGENTS} agents asking at once for one missing list: downloads, all served: "
                 f"{'yes' if served else 'NO'}", "count", downloads, [("exactly", 1)],
                 target=("1", downloads == 1 and served if downloads is not None else None))

        def ms(key):
            seconds = figures.get(key)
            return seconds * 1e3 if seconds is not None and seconds >= 0 else None
        self.row(f"{CROWD_AGENTS} agents asking at once for one missing list: until all are served", "ms",
                 ms("seconds"), [("the same list, held", ms("cached_seconds"))])

    def soak(self):
        log_name = "soak-proxy.log"
        process, proxy = self.agents("soak", ["--agents", str(SOAK_AGENTS), "--rounds", str(SOAK_ROUNDS)],
                                     proxy_options={"verbosity": "ERROR", "log_name": log_name})
        finished = failures = 0
        # At start, then after each round: all descriptors, sockets, RSS in KiB.
        samples = []

        def sample():
            samples.append((descriptor_count(proxy), descriptor_count(proxy, sockets_only=True),
                            status_kib(proxy, "VmRSS")))
        if process:
            sample()
            for _ in range(SOAK_ROUNDS):
                line = process.stdout.readline()
                if not line.startswith("round"):
                    break
                figures = figures_of(line)
                finished += int(figures["finished"])
                failures += int(figures["failures"])
                # The proxy closes a pair's server link once the agent has gone; give the last ones a moment.
                deadline = time.monotonic() + 10
                while descriptor_count(proxy, sockets_only=True) != samples[0][1] and time.monotonic() < deadline:
                    time.sleep(0.05)
                sample()
                process.stdin.write("next\n")
                process.stdin.flush()
            self.finish(process, proxy, timeout=30)
        errors = sum(1 for line in self.servers.log_text(log_name).splitlines() if " ERR " in line or " FTL " in line)
        sessions = SOAK_AGENTS * SOAK_ROUNDS
        label = f"soak: {SOAK_AGENTS} compressed sessions at once, {SOAK_ROUNDS} rounds"
        self.row(f"{label}: sessions finished, failures {failures}, error lines in the log {errors}", "count",
                 finished, [("sessions", sessions)], target=("all, no error", finished == sessions and errors == 0))
        whole = len(samples) == SOAK_ROUNDS + 1 and all(None not in each for each in samples)
        if not whole:
            self.row(f"{label}: descriptors and RSS of the proxy", "-", None, [], target=("stable", None))
            return
        start, first, last = samples[0], samples[1], samples[-1]
        # The cache keeps the list's files open while they are mapped, from the first round on.
        self.row(f"{label}: descriptors of the proxy after the last round (sockets {last[1]}, at start {start[1]})",
                 "count", last[0], [("after round 1", first[0]), ("at start", start[0])],
                 target=("no leak", last[0] == first[0] and last[1] == start[1]))
        resident = [each[2] / KIB for each in samples]
        self.row(f"{label}: RSS after the last round", "MiB", resident[-1],
                 [(f"after round {SOAK_ROUNDS - 1}", resident[-2]), ("after round 2", resident[2]),
                  ("after round 1", resident[1]), ("at start", resident[0])],
                 target=(f"stable (last round +{SOAK_GROWTH:.0%} at most)",
                         resident[-1] <= resident[-2] * (1 + SOAK_GROWTH)))

    # Start-up ----------------------------------------------------------------------------------------------------

    def start_seconds(self, cache_root):
        """Best time from the proxy's exec to its start line, over a few starts; None when it never got there."""
        best = None
        for _ in range(STARTUP_REPEATS):
            began = time.monotonic()
            proxy, _ = self.servers.start_proxy(1, cache_root=cache_root, verbosity="INFO",
                                                stdout=subprocess.PIPE)
            took = None
            for line in proxy.stdout:
                if STARTED_LINE in line:
                    took = time.monotonic() - began
                    break
            self.started.stop(proxy)
            if took is not None:
                best = took if best is None else min(best, took)
        return best

    def startup(self):
        repository = os.path.join(self.temp, "startup-repository")
        filled = self.started.start([self.program("bench_cache"), "--repository", repository, "--files",
                                     str(STARTUP_FILES)], stdout=subprocess.PIPE, text=True)
        lines = self.finish(filled, timeout=PROGRAM_LIFETIME)
        if filled.returncode != 0 or not lines:
            self.row(f"start-up with a repository of {STARTUP_FILES} files", "s", None, [], target=("< 1 s", None))
            return
        made = figures_of(lines[-1])
        ours = self.start_seconds(repository)
        empty = self.start_seconds(self.servers.private_dir("empty-"))
        self.row(f"start-up with a repository of {STARTUP_FILES} files, {made['bytes'] / MB:.0f} MB: exec to "
                 f"\"{STARTED_LINE}\"", "s", ours,
                 [("walk: lstat + read every byte", made["walk_seconds"]), ("start on an empty repository", empty)],
                 target=(f"< {STARTUP_TARGET_SECONDS:g} s",
                         ours < STARTUP_TARGET_SECONDS if ours is not None else None))

    # The micro and cache benches ---------------------------------------------------------------------------------

    def figure_lines(self, args, timeout):
        """Runs a program that prints "<name> key=value ..." lines; {name: {key: value}} of what it printed."""
        process = self.started.start(args, stdout=subprocess.PIPE, text=True)
        return {line.split()[0]: figures_of(line) for line in self.finish(process, timeout=timeout) if line.strip()}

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

    def merge(self):
        linear = MERGE_FILES // MERGE_SMALL_FILES
        for case, label in (("new", "into an empty repository"),
                            ("linked", "whose files are all ready in its previous revision (hard links)")):
            # One process per case: a case that reaches the cap ends its process, and the other still runs.
            lines = self.figure_lines([self.program("bench_merge"), "--dir", self.temp, "--case", case, "--files",
                                       str(MERGE_FILES), "--small-files", str(MERGE_SMALL_FILES), "--cap-seconds",
                                       str(CACHE_CAP_SECONDS)], 2 * CACHE_CAP_SECONDS + 120)
            small, large = lines.get(f"{case}_small", {}), lines.get(f"{case}_large", {})
            what = f"merge of a new {MERGE_FILES}-file list {label}: cache_t::merge"
            if "ready" in large:
                what += f", every file ready without a download: {'yes' if large['ready'] == 1 else 'NO'}"
            if "disk_seconds" in large:
                what += f"; with the worker's directories and links {large['disk_seconds']:.3f} s"
            ours, theirs = large.get("seconds"), small.get("seconds")
            if "over_cap" in large:
                what += f" (not done within the {CACHE_CAP_SECONDS} s cap)"
                reached = False
            else:
                reached = ours / theirs <= MERGE_RATIO_LIMIT if ours is not None and theirs else None
            self.row(what, "s", ours, [(f"{MERGE_SMALL_FILES}-file list", theirs)],
                     target=(f"linear: ratio ~{linear}, <= {MERGE_RATIO_LIMIT}", reached))

    def cache_stall(self):
        lines = {}
        # One process per phase: a phase that reaches the cap ends its process, and the other still runs.
        for phase in ("merge", "prune"):
            lines.update(self.figure_lines([self.program("bench_stall"), "--dir", self.temp, "--phase", phase,
                                            "--files", str(MERGE_FILES), "--cap-seconds", str(CACHE_CAP_SECONDS)],
                                           CACHE_CAP_SECONDS + 120))
        idle = lines.get("idle", {})
        pair = ("round trip of a relayed command on an unrelated pair (2 I/O threads; the server of a third pair "
                "announces a short list every 10 ms)")
        self.row(f"{pair}, idle: worst", "ms", idle.get("worst_ms"), [("median", idle.get("median_ms"))],
                 target=(f"< {STALL_TARGET_MS} ms", idle["worst_ms"] < STALL_TARGET_MS if idle else None))
        for phase, label in (("merge", f"while another pair's server announces a new list of {MERGE_FILES} files"),
                             ("prune", f"while a revision of {MERGE_FILES} files is pruned")):
            figures = lines.get(phase, {})
            if "over_cap" in figures:
                label += f" (still running at the {CACHE_CAP_SECONDS} s cap)"
            elif "seconds" in figures:
                label += f" ({figures['seconds']:.2f} s)"
            worst = figures.get("worst_ms")
            self.row(f"{pair}, {label}: worst", "ms", worst, [("idle worst", idle.get("worst_ms"))],
                     target=(f"< {STALL_TARGET_MS} ms", worst < STALL_TARGET_MS if worst is not None else None))
            self.row(f"{pair}, {label}: median", "ms", figures.get("median_ms"),
                     [("idle median", idle.get("median_ms"))])

    # The table ---------------------------------------------------------------------------------------------------

    def describe(self):
        def version(program, flag, stream):
            if not program:
                return "not installed"
            result = subprocess.run([program, flag], capture_output=True, text=True)
            text = (result.stdout if stream == "out" else result.stderr).strip().split("\n")[0]
            return text
        print(f"velmod-proxy bench on {platform.node()}: {os.cpu_count()} CPUs ({cpu_model()}), Linux "
              f"{platform.release()}")
        print(f"HAProxy: {version(self.servers.haproxy, '-v', 'out')}; nginx: "
              f"{version(self.servers.nginx, '-v', 'err')}")
        print(f"loopback only; velmod-proxy and the layer relay: {POOL_SIZE} I/O threads; HAProxy: TCP mode, "
              f"{HAPROXY_THREADS} threads, \"HAProxy tuned\" with tune.bufsize {HAPROXY_TUNED_BUFSIZE} and option "
              f"splice-auto; nginx: 2 workers")
        print(f"raw relay: each sender half-closes behind its budget and every byte is counted up to the end of "
              f"stream, the whole transfer timed, best of {THROUGHPUT_REPEATS}; framed commands: timed windows of "
              f"{THROUGHPUT_SECONDS:g} s after {WARMUP_SECONDS:g} s; peak memory the highest; MB = 10^6 bytes, "
              f"MiB = 2^20")
        print()


def main():
    steps = {
        "relay": lambda bench: [bench.throughput(upload, connections) for upload in (True, False)
                                for connections in (1, 64)],
        "slow": lambda bench: [bench.slow_reader(), bench.slow_bodies(), bench_hostile.stopped_bodies(bench),
                               bench_hostile.parked_bodies(bench), bench_hostile.tiny_queues(bench),
                               bench_hostile.left_behind(bench), bench_drain.slow_behind_end(bench)],
        "stopped": lambda bench: bench_hostile.stopped_bodies(bench),
        "parked": lambda bench: bench_hostile.parked_bodies(bench),
        "tiny": lambda bench: bench_hostile.tiny_queues(bench),
        "left-behind": lambda bench: bench_hostile.left_behind(bench),
        "hostile-bodies": lambda bench: bench_bodies.hostile_bodies(bench),
        "holders-rss": lambda bench: bench_bodies.holders_rss(bench),
        "upload-ranges": lambda bench: bench_bodies.download_behind_upload(bench, bench_bodies.UPLOAD_RANGE_BYTES),
        "upload-ranges-inorder": lambda bench: bench_bodies.download_behind_upload(
            bench, bench_bodies.UPLOAD_RANGE_BYTES, in_order=True),
        "upload-two-lists": lambda bench: bench_bodies.download_behind_upload(
            bench, bench_bodies.UPLOAD_RANGE_BYTES, in_order=True, two_lists=True),
        "ended-link": lambda bench: bench_bodies.queued_on_ended_link(bench),
        "silent-server": lambda bench: bench_bodies.silent_server(bench),
        "downloads-in-a-row": lambda bench: bench_bodies.downloads_in_a_row(bench),
        "downloads": lambda bench: [bench_bodies.downloads_in_a_row(bench), bench_bodies.queued_on_ended_link(bench)],
        "departed": lambda bench: bench_bodies.departed_agents(bench),
        "link-rss": lambda bench: bench_bodies.link_rss(bench),
        "framed-bulk": lambda bench: bench_bulk.framed_bulk(bench),
        "slow-end": lambda bench: bench_drain.slow_behind_end(bench),
        "idle": lambda bench: bench.idle_memory(),
        "commands": lambda bench: [bench.commands(compressed) for compressed in (False, True)],
        "pipelined": lambda bench: bench_pipelined.pipelined(bench),
        "delivery": lambda bench: bench.delivery(),
        "crowd": lambda bench: bench.crowd(),
        "startup": lambda bench: bench.startup(),
        "soak": lambda bench: bench.soak(),
        "micro": lambda bench: bench.micro(),
        "cache": lambda bench: bench.cache(),
        "merge": lambda bench: bench.merge(),
        "cache-stall": lambda bench: bench.cache_stall(),
    }
    # Parts of "slow" and "hostile-bodies", to be run alone, and "downloads", which runs two rows side by side; a run
    # of every row takes each of them once, through their group or on its own.
    parts = ("stopped", "parked", "tiny", "left-behind", "slow-end", "holders-rss", "upload-ranges",
             "upload-ranges-inorder", "upload-two-lists", "ended-link", "silent-server", "departed", "downloads")
    chosen = sys.argv[2:] or [name for name in steps if name not in parts]
    if len(sys.argv) < 2 or any(name not in steps for name in chosen):
        sys.exit(f"usage: bench.py <build directory with -DVELMOD_BENCH=ON> [{'|'.join(steps)} ...]")
    bench = Bench(sys.argv[1])
    atexit.register(bench.close)
    # A signal ends the script through sys.exit, so the exit handler stops what was started.
    for stop_signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop_signal, lambda number, frame: sys.exit(128 + number))
    bench.describe()
    for name in steps:
        if name in chosen:
            steps[name](bench)
    bench.table.print()


if __name__ == "__main__":
    main()
