"""Hostile peers inside relayed bodies (bench_bodies, bench/bodies_main.cpp).

Hostile bodies: attackers in one shape start against a fresh proxy, then an authorised pair relays an honest body of
1 MiB; its time stands beside the same body with no attacker, each way. Every shape runs against a proxy of its own,
at the program's defaults.

Link RSS: agents that each announce a 64 MiB body and send 1 MiB of it to a server that reads nothing; the proxy's
RSS growth per agent once the senders have settled.

Both take an older build of the program beside this one when VELMOD_BENCH_BASE_PROXY names its binary (see
bench_bulk.base_proxy).
"""

import subprocess
import time

import bench_bulk
from bench_processes import free_port, status_kib

MIB = 1 << 20
HONEST_TARGET_SECONDS = 2.0
SHAPES = (
    ("stoppers", "5 stoppers (55 of 60 MiB sent at once, then a byte every 20 s) and a holder at 96 KiB/s"),
    ("partial", "the 5 stoppers, then 1,000 pairs each leave 48 KiB of a 1 MiB body in their sockets"),
    ("parked", "24 whole 60 MiB bodies parked before a peer that reads nothing"),
    ("drippers", "50 drippers (6.1 MiB at once, then a byte every 0.2 s)"),
)
DIRECTIONS = (("up", "agent to server"), ("down", "server to agent"))
# One run: the attackers' connects and bytes (at most 60 s to settle), then the honest body's wait of at most 70 s.
RUN_TIMEOUT = 300
# Link RSS: agents per measurement, what each announces and sends.
PAUSED_AGENTS = (1000, 8000)
PAUSED_ANNOUNCED = 64 * MIB
PAUSED_SENT = 1 * MIB
PAUSED_TARGET_KIB = 24
PAUSED_TIMEOUT = 300
# Descriptors a run needs beyond two per agent, in the proxy and in bench_bodies alike.
DESCRIPTOR_MARGIN = 200


def honest_run(bench, shape, direction, program=None):
    """{seconds, failed, ended, attackers, attackers_ended, settled} of one run through a fresh proxy, or None."""
    server_port = free_port()
    proxy, port = bench.servers.start_proxy(server_port, log_name="hostile-bodies.log", program=program)
    if not proxy:
        return None
    try:
        lines = bench.figure_lines([bench.program("bench_bodies"), "honest", "--proxy-port", str(port),
                                    "--server-port", str(server_port), "--shape", shape, "--direction", direction],
                                   RUN_TIMEOUT)
    finally:
        bench.started.stop(proxy)
    return lines.get("honest")


def shown(run):
    """What a run's row shows: its seconds, or why there are none."""
    if run is None:
        return "failed"
    if run.get("failed"):
        return f"ended {run['seconds']:.1f} s" if run.get("ended") else f"none in {run['seconds']:.0f} s"
    return run["seconds"]


def hostile_bodies(bench):
    base = bench_bulk.base_proxy()
    for direction, label in DIRECTIONS:
        alone = shown(honest_run(bench, "clean", direction))
        for shape, what in SHAPES:
            run = honest_run(bench, shape, direction)
            ours = shown(run)
            baselines = [("no attack", alone)]
            if base:
                baselines.append((f"base build {base}", shown(honest_run(bench, shape, direction, base))))
            reached, note = None, None
            if run is not None:
                reached = isinstance(ours, float) and ours <= HONEST_TARGET_SECONDS and not run.get("ended")
                note = (f"honest pair {'ENDED' if run.get('ended') else 'kept'}; attackers ended "
                        f"{run.get('attackers_ended', 0):.0f} of {run.get('attackers', 0):.0f}")
            bench.row(f"hostile bodies, {label}, {what}: honest 1 MiB body", "s", ours, baselines,
                      target=(f"<= {HONEST_TARGET_SECONDS:g} s, no pair ended but the attackers'", reached, note))


def paused_growth(bench, agents, program=None):
    """(RSS growth per agent in KiB, MiB sent per agent) with agents paused inside their bodies, or (None, None)."""
    server_port = free_port()
    proxy, port = bench.servers.start_proxy(server_port, log_name="link-rss.log", program=program)
    if not proxy:
        return None, None
    growth = sent = None
    try:
        time.sleep(0.2)
        before = status_kib(proxy, "VmRSS")
        process = bench.started.start([bench.program("bench_bodies"), "paused", "--proxy-port", str(port),
                                       "--server-port", str(server_port), "--agents", str(agents), "--announced",
                                       str(PAUSED_ANNOUNCED), "--sent", str(PAUSED_SENT)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        if line.startswith("paused"):
            time.sleep(0.5)
            after = status_kib(proxy, "VmRSS")
            figures = {key: float(value) for key, value in (word.split("=") for word in line.split()[1:])}
            sent = figures["sent"] / agents / MIB
            if before is not None and after is not None:
                growth = (after - before) / agents
        # The end of input lets it close every link and leave; stop() ends it if it does not.
        process.stdin.close()
        try:
            process.wait(timeout=PAUSED_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        bench.started.stop(process)
    finally:
        bench.started.stop(proxy)
    return growth, sent


def link_rss(bench):
    base = bench_bulk.base_proxy()
    # Each agent costs two descriptors in the proxy and two in bench_bodies.
    most = max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2)
    for wanted in PAUSED_AGENTS:
        agents = min(wanted, most)
        limited = "" if agents == wanted else f" (descriptor limit {bench.descriptors})"
        growth, sent = paused_growth(bench, agents)
        baselines = [("target", PAUSED_TARGET_KIB)]
        if base:
            baselines.append((f"base build {base}", paused_growth(bench, agents, base)[0]))
        took = f"{sent:.2f}" if sent is not None else "-"
        bench.row(f"paused bodies: {agents} agents{limited} each announce {PAUSED_ANNOUNCED // MIB} MiB and send "
                  f"{PAUSED_SENT // MIB} MiB ({took} MiB went out per agent), server reads nothing: RSS growth per "
                  f"agent", "KiB", growth, baselines,
                  target=(f"<= {PAUSED_TARGET_KIB} KiB", growth <= PAUSED_TARGET_KIB if growth is not None else None))
