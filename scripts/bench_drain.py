"""The slow reader behind an end: one side writes a stream and ends its side at once, while the other reads it at the
pace of a slow link from the start. The proxy must deliver every byte, then the end, however long the reader takes.

Each case runs through a proxy of its own, all at once, between an agent and a fake server that are plain sockets of
this script on 127.0.0.1; each wait has its own end, so a proxy that cuts the stream or never ends it shows as a
missed target, not as a hang.
"""

import socket
import threading
import time

from bench_hostile import send_rest

MIB = 1 << 20
KIB = 1 << 10
SLOW_END_BYTES = 12 * MIB
# 1.3 Mbit/s: the stream takes about 80 s, far past the proxy's 30 s linger.
SLOW_END_RATE = 160 * KIB
# The reader's steps: a piece per step at the rate above.
READ_STEP_SECONDS = 0.05
# Beyond the stream's own time at that pace.
SLOW_END_MARGIN_SECONDS = 60.0
POLL_SECONDS = 0.2
RAW_PROLOGUE = b"0 PROTOCOL 2 9 COMP,CRYPT\r\n1 CHALLENGE 1\r\n2 AUTHORIZE OK\r\n"
FRAMED_PROTOCOL = b"PROTOCOL 3 0 NONE\r\n"


def read_paced(link, deadline):
    """Reads at SLOW_END_RATE until the link ends: (what was read, "end", "reset", another error's name, or "none"
    when nothing ended it by the deadline)."""
    link.settimeout(POLL_SECONDS)
    piece = max(1, int(SLOW_END_RATE * READ_STEP_SECONDS))
    got = 0
    kept = bytearray()
    began = time.monotonic()
    while time.monotonic() < deadline:
        # Never ahead of the pace: the reader is a slow link, not a slow program.
        due = began + got / SLOW_END_RATE
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        try:
            data = link.recv(piece)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return kept, "reset"
        except OSError as error:
            return kept, type(error).__name__
        if not data:
            return kept, "end"
        got += len(data)
        kept += data
    return kept, "none"


def delivered_of(sent, received):
    """Bytes of sent that arrived whole from its start. The proxy may put its own keep-alive commands between framed
    ones, so the stream is looked for where its first line arrived."""
    at = received.find(sent[:sent.find(b"\r\n") + 2])
    if at < 0:
        return 0
    arrived = received[at:at + len(sent)]
    if arrived == sent[:len(arrived)]:
        return len(arrived)
    # Where they first differ, for a proxy that changed bytes.
    low, high = 0, len(arrived)
    while low < high:
        middle = (low + high + 1) // 2
        if arrived[:middle] == sent[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def read_until(link, marker, deadline):
    link.settimeout(POLL_SECONDS)
    heard = b""
    while marker not in heard and time.monotonic() < deadline:
        try:
            chunk = link.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        heard += chunk
    return heard


class Case:
    """One pair: kind "raw" or "framed", the stream from the agent or from the server."""

    def __init__(self, bench, kind, from_agent):
        self.bench, self.kind, self.from_agent = bench, kind, from_agent
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(POLL_SECONDS)
        self.proxy, self.port = bench.servers.start_proxy(self.server.getsockname()[1], log_name="slow-end.log")
        self.links = []
        self.delivered, self.expected, self.ending, self.seconds = None, SLOW_END_BYTES, "none", None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def label(self):
        way = "agent to server" if self.from_agent else "server to agent"
        body = ", one command with the whole stream as body" if self.kind == "framed" else ""
        return f"{self.kind}, {way}{body}"

    def run(self):
        deadline = time.monotonic() + SLOW_END_BYTES / SLOW_END_RATE + SLOW_END_MARGIN_SECONDS
        try:
            agent = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            self.links.append(agent)
            server = None
            while server is None and time.monotonic() < deadline:
                try:
                    server = self.server.accept()[0]
                except socket.timeout:
                    continue
            self.links.append(server)
            stream = bytes(SLOW_END_BYTES)
            if self.kind == "raw":
                server.sendall(RAW_PROLOGUE)
                read_until(agent, b"AUTHORIZE OK\r\n", deadline)
                sender, reader, data = (agent, server, stream) if self.from_agent else (server, agent, stream)
            else:
                agent.sendall(b"0 " + FRAMED_PROTOCOL)
                read_until(server, b"\r\n", deadline)
                server.sendall(b"0 " + FRAMED_PROTOCOL + b"1 AUTHORIZE OK\r\n")
                read_until(agent, b"AUTHORIZE OK\r\n", deadline)
                framed = f"{'1' if self.from_agent else '2'} DATA T{len(stream)}\r\n".encode() + stream + b"\r\n"
                sender, reader, data = (agent, server, framed) if self.from_agent else (server, agent, framed)
            self.expected = len(data)

            def send():
                sender.settimeout(POLL_SECONDS)
                send_rest(sender, data, 0, deadline)
                try:
                    sender.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            writer = threading.Thread(target=send, daemon=True)
            writer.start()
            began = time.monotonic()
            received, self.ending = read_paced(reader, deadline)
            self.delivered = delivered_of(data, bytes(received))
            self.seconds = time.monotonic() - began
            writer.join()
        except OSError as error:
            self.ending = type(error).__name__

    def close(self):
        for link in self.links:
            if link:
                link.close()
        self.server.close()
        if self.proxy:
            self.bench.started.stop(self.proxy)

    def row(self):
        reached = self.delivered == self.expected and self.ending == "end"
        mb = (lambda count: None if count is None else count / 1e6)
        self.bench.row(f"slow reader behind an end ({self.label()}; {SLOW_END_BYTES // MIB} MiB at "
                       f"{SLOW_END_RATE // KIB} KiB/s after the sender's end): bytes delivered, then {self.ending}"
                       + (f" after {self.seconds:.0f} s" if self.seconds is not None else ""),
                       "MB", mb(self.delivered), [("sent", mb(self.expected))],
                       target=("every byte, then an orderly end", reached if self.proxy else None))


def slow_behind_end(bench):
    # All at once, each through its own proxy: the row takes the time of one slow stream.
    cases = [Case(bench, "raw", True), Case(bench, "raw", False), Case(bench, "framed", False)]
    try:
        for case in cases:
            if case.proxy:
                case.thread.start()
        for case in cases:
            if case.proxy:
                case.thread.join()
    finally:
        for case in cases:
            case.close()
    for case in cases:
        case.row()
