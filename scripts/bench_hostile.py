"""The slow rows of hostile and stuck peers: agents that stop in the middle of a body, bodies parked in front of a
server that reads nothing, tiny commands queued for a peer that does not read, and pairs whose agents leave while
their server reads nothing.

The agents and the fake servers are plain sockets of this script, on 127.0.0.1. Agents that never authorise may send
framed commands ("<seq> NAME T<len>\r\n<body>\r\n"): the proxy relays them to the server as they come. Every wait
here has its own end, so a proxy that never delivers or never lets go shows as a missed target, not as a hang.
"""

import os
import socket
import threading
import time

from bench_processes import KIB, status_kib

MIB = 1 << 20
# The proxy's bounds that the targets are made of: the process-wide body budget, the output mark of a link and the
# window a link waiting for the budget may still read.
BODY_BUDGET = 256 * MIB
OUTPUT_MARK = 2 * MIB
WAIT_WINDOW = 16 * KIB
# Empty pipes the proxy keeps for later splices, two descriptors each: kept, not left behind.
KEPT_PIPES = 32
# Every socket wait of this script wakes this often to see whether its row has given up.
POLL_SECONDS = 0.2

# Stopped partial bodies: agents stop sending part of the way into large bodies, which spend the body budget; then
# a fresh pair relays a small body in two writes, the gap between them short of the proxy's 1 s turn.
STOPPED_AGENTS = 5
STOPPED_BODY_BYTES = 60 * MIB
STOPPED_SENT_BYTES = 55 * MIB
FRESH_BODY_BYTES = 1 * MIB
FRESH_WRITE_GAP_SECONDS = 0.05
FRESH_TARGET_SECONDS = 2.0
FRESH_GIVE_UP_SECONDS = 30.0
# Senders count as done when every byte went out or nothing more went for this long.
SETTLE_SECONDS = 1.0
SETTLE_MAX_SECONDS = 60.0
# Parked complete bodies: each agent sends one whole body to a server that reads nothing.
PARKED_AGENTS = 24
PARKED_BODY_BYTES = 60 * MIB
# A parked body may wait for the budget's turn, which passes on after 1 s without a byte: give the senders longer.
PARKED_SETTLE_SECONDS = 2.0
# Tiny commands: each agent sends as many one-word commands as the proxy takes, to a server that reads nothing. The
# stream is one for all agents (each link numbers from 0) and longer than the kernel's buffers and a mark can hold.
TINY_AGENTS = 24
TINY_STREAM_BYTES = 32 * MIB
TINY_TARGET_MIB = 2 * OUTPUT_MARK / MIB
# Left behind: agents send this much, then close in order, in front of a server that reads nothing. It is more than
# the kernel buffers of a link whose reader reads nothing (about 4 MiB), so the proxy always holds output it cannot
# deliver: a pair whose bytes all fit would pass the end on and rightly wait, half-open, for the server's own end.
# An agent whose own kernel still holds unsent bytes when it closes sends its FIN only behind them, and the proxy,
# which reads nothing more while its output waits, cannot tell it from a slow agent: such a pair ends when its output
# has moved nothing for the proxy's 60 s. Every other pair must be gone once the 30 s linger has passed.
LEFT_AGENTS = 50
LEFT_BYTES = 8 * MIB
LEFT_COMMAND_BODY = 1 * MIB
LEFT_SEND_SECONDS = 10.0
LEFT_AFTER_SECONDS = 35.0
LEFT_STALLED_AFTER_SECONDS = 70.0
# A closing agent's FIN counts as sent when the proxy's kernel acknowledged it within this time (TCP_INFO state).
FIN_ACK_SECONDS = 1.0
TCP_FIN_WAIT1 = 4
# What a server says to authorise an agent so that both links relay raw bytes after it.
RAW_PROLOGUE = b"0 PROTOCOL 2 9 COMP,CRYPT\r\n1 CHALLENGE 1\r\n2 AUTHORIZE OK\r\n"
PROLOGUE_END = b"AUTHORIZE OK\r\n"


def framed(seq, name, body):
    return f"{seq} {name} T{len(body)}\r\n".encode() + body + b"\r\n"


def tiny_commands(size):
    """Commands "<seq> T\r\n" numbered from 0, at least size bytes of them."""
    pieces, total, seq, step = [], 0, 0, 100000
    while total < size:
        piece = b"".join(b"%d T\r\n" % n for n in range(seq, seq + step))
        pieces.append(piece)
        total += len(piece)
        seq += step
    return b"".join(pieces)


def settle(senders, still_seconds=SETTLE_SECONDS, max_seconds=SETTLE_MAX_SECONDS):
    """Waits until every sender is done or none has sent a byte for still_seconds, at most max_seconds."""
    began = last_change = time.monotonic()
    last = None
    while time.monotonic() - began < max_seconds:
        if all(sender.done.is_set() for sender in senders):
            return
        total = sum(sender.sent for sender in senders)
        if total != last:
            last, last_change = total, time.monotonic()
        elif time.monotonic() - last_change >= still_seconds:
            return
        time.sleep(0.05)


class Listener:
    """The fake server: accepts on its own thread and holds every link; when told, it reads each link on a thread of
    its own, counting what arrives and keeping its first bytes, or greets each link with a prologue. It reads
    nothing otherwise."""

    def __init__(self, read=False, keep=0, prologue=b""):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(128)
        self.socket.settimeout(POLL_SECONDS)
        self.port = self.socket.getsockname()[1]
        self.read, self.keep, self.prologue = read, keep, prologue
        self.links = []
        # Per link: bytes received and the first keep of them.
        self.received, self.heads = [], []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stop.is_set():
            try:
                link = self.socket.accept()[0]
            except OSError:
                continue
            if self.prologue:
                try:
                    link.sendall(self.prologue)
                except OSError:
                    pass
            with self.lock:
                index = len(self.links)
                self.links.append(link)
                self.received.append(0)
                self.heads.append(bytearray())
            if self.read:
                reader = threading.Thread(target=self.drain, args=(index, link), daemon=True)
                self.threads.append(reader)
                reader.start()

    def drain(self, index, link):
        link.settimeout(POLL_SECONDS)
        while not self.stop.is_set():
            try:
                data = link.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            with self.lock:
                head = self.heads[index]
                if len(head) < self.keep:
                    head += data[:self.keep - len(head)]
                self.received[index] += len(data)

    def count(self):
        with self.lock:
            return len(self.links)

    def arrived(self, index):
        """(bytes received, first bytes) of link index; (0, b"") before it is accepted."""
        with self.lock:
            if index >= len(self.links):
                return 0, b""
            return self.received[index], bytes(self.heads[index])

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        for link in self.links:
            link.close()
        self.socket.close()


def end_reached_peer(link):
    """(local port, whether the peer's kernel has taken the FIN) of a socket about to close: shuts it down for
    writing and looks for the FIN's acknowledgement for a short while. A FIN waits behind every unsent byte, and a
    peer that reads nothing shuts its window."""
    try:
        port = link.getsockname()[1]
        link.shutdown(socket.SHUT_WR)
    except OSError:
        return None, False
    give_up = time.monotonic() + FIN_ACK_SECONDS
    while True:
        try:
            state = link.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        except OSError:
            return port, False
        if state != TCP_FIN_WAIT1 or time.monotonic() > give_up:
            return port, state != TCP_FIN_WAIT1
        time.sleep(0.01)


class Sender:
    """One agent on its own thread: connects, reads the server's prologue when one is expected, sends data (at most
    limit bytes of it) until done, told to stop or past its deadline, and closes afterwards when told to."""

    def __init__(self, port, data, limit=None, seconds=SETTLE_MAX_SECONDS, prologue=False, close_after=False):
        self.port, self.data = port, memoryview(data)[:limit]
        self.seconds, self.prologue, self.close_after = seconds, prologue, close_after
        self.sent = 0
        self.link = None
        self.closed_at = None
        self.local_port, self.end_sent = None, False
        self.stop = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + self.seconds
        try:
            self.link = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            self.link.settimeout(POLL_SECONDS)
            if self.prologue:
                heard = b""
                while PROLOGUE_END not in heard and time.monotonic() < deadline and not self.stop.is_set():
                    try:
                        chunk = self.link.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    heard += chunk
            while self.sent < len(self.data) and time.monotonic() < deadline and not self.stop.is_set():
                try:
                    self.sent += self.link.send(self.data[self.sent:self.sent + MIB])
                except socket.timeout:
                    continue
        except OSError:
            pass
        finally:
            if self.close_after and self.link:
                self.local_port, self.end_sent = end_reached_peer(self.link)
                self.link.close()
                self.closed_at = time.monotonic()
            self.done.set()

    def finish(self):
        self.stop.set()
        self.thread.join()
        if self.link:
            self.link.close()


def relay_seconds(port, server, give_up):
    """Seconds from a fresh agent's connect until the server has its command with a 1 MiB body, sent in two writes;
    None when it did not arrive within give_up seconds, "wrong bytes" when something else arrived."""
    command = framed(0, "FRESH_BODY", os.urandom(FRESH_BODY_BYTES))
    half = len(command) // 2
    index = server.count()
    began = time.monotonic()
    deadline = began + give_up
    first = Sender(port, command, limit=half, seconds=give_up)
    first.done.wait(give_up)
    time.sleep(FRESH_WRITE_GAP_SECONDS)
    second = None
    if first.sent == half and first.link:
        # The second write goes on the same socket.
        second = threading.Thread(target=lambda: send_rest(first.link, command, half, deadline), daemon=True)
        second.start()
    took = None
    while time.monotonic() < deadline:
        received, head = server.arrived(index)
        if received >= len(command):
            took = time.monotonic() - began if head == command else "wrong bytes"
            break
        time.sleep(0.005)
    if second:
        second.join()
    first.finish()
    return took


def send_rest(link, command, offset, deadline):
    view = memoryview(command)
    while offset < len(command) and time.monotonic() < deadline:
        try:
            offset += link.send(view[offset:offset + MIB])
        except socket.timeout:
            continue
        except OSError:
            return


def peak_growth_mib(proxy, before):
    peak = status_kib(proxy, "VmHWM")
    return (peak - before) / KIB if peak is not None and before is not None else None


def stopped_bodies(bench):
    server = Listener(read=True, keep=FRESH_BODY_BYTES + 64)
    proxy, port = bench.servers.start_proxy(server.port)
    baseline = measured = None
    attackers = []
    if proxy:
        baseline = relay_seconds(port, server, FRESH_GIVE_UP_SECONDS)
        header = f"0 STOPPED_BODY T{STOPPED_BODY_BYTES}\r\n".encode()
        partial = header + b"s" * STOPPED_SENT_BYTES
        attackers = [Sender(port, partial) for _ in range(STOPPED_AGENTS)]
        settle(attackers)
        measured = relay_seconds(port, server, FRESH_GIVE_UP_SECONDS)
        for attacker in attackers:
            attacker.finish()
        bench.started.stop(proxy)
    server.close()
    held = sum(attacker.sent for attacker in attackers) / MIB
    label = (f"stopped partial bodies ({STOPPED_AGENTS} agents stop at {STOPPED_SENT_BYTES // MIB} of "
             f"{STOPPED_BODY_BYTES // MIB} MiB, {held:.0f} MiB sent; budget {BODY_BUDGET // MIB} MiB): a fresh "
             f"pair's {FRESH_BODY_BYTES // MIB} MiB body in two writes, to the server")
    reached, note = None, None
    if isinstance(measured, float):
        reached = measured <= FRESH_TARGET_SECONDS
    elif proxy:
        reached = False
        note = measured or f"no delivery within {FRESH_GIVE_UP_SECONDS:g} s"
        measured = "none" if measured is None else "failed"
    bench.row(label, "s", measured, [("no attack, same proxy", baseline)],
              target=(f"<= {FRESH_TARGET_SECONDS:g} s", reached, note))


def parked_bodies(bench):
    server = Listener()
    proxy, port = bench.servers.start_proxy(server.port)
    growth, whole = None, 0
    if proxy:
        time.sleep(0.2)
        before = status_kib(proxy, "VmRSS")
        command = framed(0, "PARKED_BODY", b"p" * PARKED_BODY_BYTES)
        agents = [Sender(port, command) for _ in range(PARKED_AGENTS)]
        settle(agents, still_seconds=PARKED_SETTLE_SECONDS)
        growth = peak_growth_mib(proxy, before)
        whole = sum(agent.sent == len(command) for agent in agents)
        for agent in agents:
            agent.finish()
        bench.started.stop(proxy)
    server.close()
    limit = (BODY_BUDGET + PARKED_BODY_BYTES + PARKED_AGENTS * (OUTPUT_MARK + WAIT_WINDOW)) / MIB
    bench.row(f"parked complete bodies ({PARKED_AGENTS} agents x {PARKED_BODY_BYTES // MIB} MiB, {whole} sent whole; "
              f"server reads nothing): peak RSS growth", "MiB", growth,
              [("the bodies sent", PARKED_AGENTS * PARKED_BODY_BYTES / MIB)],
              target=(f"<= {limit:.0f} MiB (budget + a body + {PARKED_AGENTS} x (mark + window))",
                      growth <= limit if growth is not None else None))


def tiny_queues(bench):
    server = Listener()
    proxy, port = bench.servers.start_proxy(server.port)
    per_pair, sent = None, 0
    if proxy:
        stream = tiny_commands(TINY_STREAM_BYTES)
        time.sleep(0.2)
        before = status_kib(proxy, "VmRSS")
        agents = [Sender(port, stream) for _ in range(TINY_AGENTS)]
        settle(agents)
        growth = peak_growth_mib(proxy, before)
        per_pair = growth / TINY_AGENTS if growth is not None else None
        sent = sum(agent.sent for agent in agents) / TINY_AGENTS / MIB
        for agent in agents:
            agent.finish()
        bench.started.stop(proxy)
    server.close()
    bench.row(f"tiny commands (\"<seq> T\") from {TINY_AGENTS} agents, {sent:.0f} MiB each; server reads nothing: "
              f"peak RSS growth per pair", "MiB", per_pair,
              [("output mark", OUTPUT_MARK / MIB)],
              target=(f"<= {TINY_TARGET_MIB:g} MiB", per_pair <= TINY_TARGET_MIB if per_pair is not None else None))


def descriptor_targets(process):
    """What each open descriptor of the process names ("socket:[<inode>]", "pipe:[<inode>]", a path); None when it
    has gone."""
    try:
        names = os.listdir(f"/proc/{process.pid}/fd")
    except OSError:
        return None
    targets = []
    for name in names:
        try:
            targets.append(os.readlink(f"/proc/{process.pid}/fd/{name}"))
        except OSError:
            continue
    return targets


def socket_ports(targets):
    """(local port, remote port) of every TCP socket among the descriptor targets."""
    inodes = {target[len("socket:["):-1] for target in targets if target.startswith("socket:[")}
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if fields[9] in inodes:
                        ports.append((int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)))
        except OSError:
            continue
    return ports


class LeftBehind:
    """One proxy in front of a server that reads nothing, framed or raw: agents send, close, and what the proxy still
    holds some time after the last close is counted: once past the linger, for the pairs whose agents' ends were sent,
    and once past the output stall, for all."""

    def __init__(self, bench, raw):
        self.bench, self.raw = bench, raw
        self.server = Listener(prologue=RAW_PROLOGUE if raw else b"")
        self.proxy, self.port = bench.servers.start_proxy(self.server.port)
        self.agents = []
        self.before = self.lingered = self.stalled = None

    def start(self):
        if not self.proxy:
            return
        time.sleep(0.2)
        self.before = self.count()
        if self.raw:
            data = b"r" * LEFT_BYTES
        else:
            body = b"f" * LEFT_COMMAND_BODY
            data = b"".join(framed(seq, "LEFT_BODY", body) for seq in range(LEFT_BYTES // LEFT_COMMAND_BODY))
        self.agents = [Sender(self.port, data, seconds=LEFT_SEND_SECONDS, prologue=self.raw, close_after=True)
                       for _ in range(LEFT_AGENTS)]

    def last_close(self):
        for agent in self.agents:
            agent.done.wait(LEFT_SEND_SECONDS + 10)
        return max((agent.closed_at for agent in self.agents if agent.closed_at), default=time.monotonic())

    def ends_held_by_agents(self):
        """Local ports of the agents whose FIN the proxy's kernel had not taken when they closed."""
        return {agent.local_port for agent in self.agents if not agent.end_sent}

    def count(self):
        """Descriptor figures the proxy holds now: agent links (with their agents' ports), server links, pipe ends,
        descriptors, epoll instances."""
        targets = descriptor_targets(self.proxy)
        if targets is None:
            return None
        ports = socket_ports(targets)
        agent_ports = [remote for local, remote in ports if local == self.port and remote != 0]
        server_links = sum(remote == self.server.port for _, remote in ports)
        return (agent_ports, server_links, sum(target.startswith("pipe:") for target in targets), len(targets),
                sum(target == "anon_inode:[eventpoll]" for target in targets))

    def close(self):
        for agent in self.agents:
            agent.finish()
        if self.proxy:
            self.bench.started.stop(self.proxy)
        self.server.close()

    def row(self):
        whole = sum(agent.sent == len(agent.data) for agent in self.agents)
        held_ends = self.ends_held_by_agents()
        what = "raw" if self.raw else "framed"
        label = (f"left behind, {what}: {LEFT_AGENTS} agents send {LEFT_BYTES // MIB} MiB ({whole} in full, "
                 f"{len(held_ends)} with their FIN held in their own kernel) and close; server reads "
                 f"nothing")
        before = self.before[3] if self.before else None
        if not self.before or not self.lingered or not self.stalled:
            self.bench.row(label, "count", None, [("before", before)], target=("see below", None))
            return
        agent_ports, server_links, pipe_ends, _, _ = self.lingered
        seen_but_held = sum(port not in held_ends for port in agent_ports)
        self.bench.row(f"{label}: links held {LEFT_AFTER_SECONDS:g} s after (agent {len(agent_ports)}, server "
                       f"{server_links}; pipe ends {pipe_ends}) of pairs whose agent's end was sent",
                       "count", seen_but_held, [("held in all", len(agent_ports))],
                       target=("0 (past the linger)", seen_but_held == 0))
        agent_ports, server_links, pipe_ends, after, epolls = self.stalled
        # Each loop's socket watch is made with the loop, before the first count: none is new since.
        new_epolls = epolls - self.before[4]
        others_as_before = after - pipe_ends == before - self.before[2] and new_epolls == 0
        self.bench.row(f"{label}: descriptors {LEFT_STALLED_AFTER_SECONDS:g} s after (links held: agent "
                       f"{len(agent_ports)}, server {server_links}; pipe ends {pipe_ends})",
                       "count", after, [("before", before)],
                       target=(f"no link held past the output stall, descriptors as before (aside from up to {KEPT_PIPES} "
                               f"kept empty pipes of two ends each)",
                               not agent_ports and server_links == 0 and others_as_before
                               and pipe_ends <= 2 * KEPT_PIPES))


def left_behind(bench):
    # Both kinds run side by side, so the row waits out the linger and the stall once.
    cases = [LeftBehind(bench, raw) for raw in (False, True)]
    try:
        for case in cases:
            case.start()
        for after, field in ((LEFT_AFTER_SECONDS, "lingered"), (LEFT_STALLED_AFTER_SECONDS, "stalled")):
            for case in cases:
                if case.proxy:
                    time.sleep(max(0.0, case.last_close() + after - time.monotonic()))
                    setattr(case, field, case.count())
    finally:
        for case in cases:
            case.close()
    for case in cases:
        case.row()
