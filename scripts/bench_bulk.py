"""Framed bulk: 64 MiB bodies relayed each way at once through 1 and 64 pairs of fake agents and a fake server
(bench_agents bulk), plain and compressed (the pairs offer "COMP" and the links compress after "AUTHORIZE OK", as the
protocol negotiates it), MB/s of body bytes beside a direct link between the same fake ends.

The target is this build no slower than an older one: VELMOD_BENCH_BASE_PROXY names an older build's velmod-proxy
binary, which then runs side by side with this one, each fresh per measurement, the two taking turns; without it the
target is not judged.
"""

import os
import sys

from bench_servers import POOL_SIZE

MB = 1e6
MIB = 1 << 20
BASE_PROXY_VARIABLE = "VELMOD_BENCH_BASE_PROXY"
BODY_BYTES = 64 * MIB
# (mode, pairs, bodies each way per pair, runs per proxy: the best counts). One pair relays several bodies, so that
# its transfer lasts long enough to be timed; compressed pairs cost the proxy a deflate of every byte.
CASES = (
    ("plain", 1, 8, 2),
    ("plain", 64, 1, 2),
    ("compressed", 1, 1, 2),
    ("compressed", 64, 1, 1),
)
MAX_SECONDS = 300
# The fake ends check every byte, and compressed ones deflate and inflate it: the CPUs the proxy leaves free.
CLIENT_THREADS = max(4, (os.cpu_count() or 1) - POOL_SIZE)


def base_proxy():
    """The older build's binary named by VELMOD_BENCH_BASE_PROXY, or None."""
    path = os.environ.get(BASE_PROXY_VARIABLE)
    if not path:
        return None
    if not os.access(path, os.X_OK):
        sys.stderr.write(f"bench: {BASE_PROXY_VARIABLE}={path} is no executable; the base build is left out\n")
        return None
    return path


def rate(bench, mode, pairs, bodies, through_proxy=True, program=None):
    """MB/s of body bytes over the whole transfer (or up to MAX_SECONDS: a build that slow still gets a figure),
    "failed" when a byte went wrong or a link was lost, or None."""
    args = ["--connections", str(pairs), "--mode", mode, "--bodies", str(bodies), "--body-bytes", str(BODY_BYTES),
            "--threads", str(CLIENT_THREADS), "--max-seconds", str(MAX_SECONDS)]
    process, proxy = bench.agents("bulk", args, through_proxy, proxy_options={"program": program})
    if not process:
        return None
    lines = bench.finish(process, proxy, timeout=MAX_SECONDS + 60)
    if not lines or not lines[-1].startswith("bulk"):
        return "failed"
    figures = {key: float(value) for key, value in (word.split("=") for word in lines[-1].split()[1:])}
    if figures["failures"] or figures["seconds"] <= 0:
        return "failed"
    return figures["bytes"] / figures["seconds"] / MB


def best(values):
    numbers = [value for value in values if isinstance(value, float)]
    if len(numbers) < len(values):
        return "failed" if "failed" in values else None
    return max(numbers) if numbers else None


def framed_bulk(bench):
    base = base_proxy()
    for mode, pairs, bodies, runs in CASES:
        ours, theirs = [], []
        for _ in range(runs):
            ours.append(rate(bench, mode, pairs, bodies))
            if base:
                theirs.append(rate(bench, mode, pairs, bodies, program=base))
        direct = rate(bench, mode, pairs, bodies, through_proxy=False)
        ours, theirs = best(ours), best(theirs) if base else None
        baselines = [("direct link", direct)]
        if base:
            baselines.append((f"base build {base}", theirs))
            reached = None
            if ours == "failed":
                reached = False
            elif isinstance(ours, float) and theirs == "failed":
                reached = True
            elif isinstance(ours, float) and isinstance(theirs, float):
                reached = ours >= theirs
            target = [None, (">= base build", reached)]
        else:
            target = [None, (f">= base build (set {BASE_PROXY_VARIABLE})", None)]
        size = f"{bodies} x {BODY_BYTES // MIB} MiB" if bodies > 1 else f"{BODY_BYTES // MIB} MiB"
        runs_text = f", best of {runs}" if runs > 1 else ""
        bench.row(f"framed bulk, {mode}, {pairs} pair{'s' if pairs > 1 else ''}, {size} bodies each way at once"
                  f"{runs_text}: body bytes", "MB/s", ours, baselines, target=target)
