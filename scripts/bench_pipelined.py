"""Pipelined round trips (bench_agents pipelined): through one pair, one round in flight, the agent writes 1, 2 and 3
commands with 100-byte bodies back to back in one write and waits; the server reads them all and answers each in
two writes, its header and then its body a moment later; the round ends with the agent's last answer. Plain framed,
compressed ("COMP", the links compressed after "AUTHORIZE OK") and raw (after a raw authorisation, the spliced relay),
through velmod-proxy, beside a direct link between the same fake ends, HAProxy (TCP mode, 2 threads, defaults) in the
plain and raw modes, which it relays as bytes alike, and the base build named by VELMOD_BENCH_BASE_PROXY. Both fake
ends set TCP_NODELAY, so only the relay's own sockets can hold a write back: a small write behind one the peer has not
acknowledged yet waits for the peer's delayed acknowledgement, some 40 ms.
"""

import bench_bulk
from bench_processes import figures_of

# (mode, label, the HAProxy run it is held to): HAProxy relays bytes, so a compressed pair is held to its plain figure.
MODES = (("plain", "plain framed", "plain"), ("compressed", "compressed", "plain"), ("raw", "raw (spliced)", "raw"))
DEPTHS = (1, 2, 3)
ROUNDS = 200
BODY_BYTES = 100
# Between an answer's header and its body: long enough for a relay to have passed the header on alone.
PIECE_GAP_MS = 0.5
SLOW_MS = 30
# Each median at most this much over HAProxy's, and no round of SLOW_MS or more.
MEDIAN_SLACK_MS = 1.0
MAX_SECONDS = 300


def rounds_run(bench, mode, through_proxy=True, program=None, middle=None):
    """{depth: {median_ms, p99_ms, max_ms, slow, rounds}} of one run, "failed" when it did not finish, or None when
    its relay did not start."""
    args = ["--mode", mode, "--depths", ",".join(str(depth) for depth in DEPTHS), "--rounds", ROUNDS, "--body-bytes",
            BODY_BYTES, "--piece-gap-ms", PIECE_GAP_MS, "--slow-ms", SLOW_MS, "--max-seconds", MAX_SECONDS]
    process, relay = bench.agents("pipelined", [str(arg) for arg in args], through_proxy,
                                  proxy_options={"program": program}, middle=middle)
    if not process:
        return None
    lines = bench.finish(process, relay, timeout=MAX_SECONDS + 60)
    depths = {int(figures["depth"]): figures for figures in map(figures_of, lines) if "depth" in figures}
    if process.returncode != 0 or len(depths) != len(DEPTHS):
        return "failed"
    return depths


def judged(ours, holds):
    """A target's verdict: False for a failed run, None without a figure."""
    if ours == "failed":
        return False
    return holds(ours) if isinstance(ours, float) else None


def pipelined(bench):
    base = bench_bulk.base_proxy()
    haproxy = {name: rounds_run(bench, name, middle=lambda server: bench.servers.start_haproxy(server, 1))
               for name in sorted({relayed for _, _, relayed in MODES})}
    for mode, label, relayed in MODES:
        runs = [("velmod-proxy", rounds_run(bench, mode)),
                ("HAProxy" if relayed == mode else f"HAProxy, {relayed} mode", haproxy[relayed]),
                ("direct link", rounds_run(bench, mode, through_proxy=False))]
        if base:
            runs.append((f"base build {base}", rounds_run(bench, mode, program=base)))
        for depth in DEPTHS:
            def value(run, key):
                return run[depth][key] if isinstance(run, dict) else run
            what = (f"pipelined round trips, {label}: {depth} command{'s' if depth > 1 else ''} of {BODY_BYTES} bytes "
                    f"in one write, each answer in two writes {PIECE_GAP_MS:g} ms apart, {ROUNDS} rounds")
            haproxy_median = value(runs[1][1], "median_ms")
            targets = {
                "median_ms": (f"<= HAProxy's + {MEDIAN_SLACK_MS:g} ms",
                              judged(value(runs[0][1], "median_ms"),
                                     lambda ours: ours <= haproxy_median + MEDIAN_SLACK_MS
                                     if isinstance(haproxy_median, float) else None)),
                "p99_ms": None,
                "slow": ("0", judged(value(runs[0][1], "slow"), lambda ours: ours == 0)),
            }
            for key, name, unit in (("median_ms", "median", "ms"), ("p99_ms", "p99", "ms"),
                                    ("slow", f"rounds of {SLOW_MS} ms or more", "count")):
                bench.row(f"{what}: {name}", unit, value(runs[0][1], key),
                          [(run_name, value(run, key)) for run_name, run in runs[1:]], target=targets[key],
                          missing=bench.haproxy_missing())
