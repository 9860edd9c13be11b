"""The budget turn row: cheap peers sit on the process-wide body budget (256 MiB) in each of the shapes that have kept
an honest pair's body waiting, and an honest body of 1 MiB is timed through the program beside the same body with
nothing held. The peers are bench_budget's (bench/budget_main.cpp); each shape runs against a proxy of its own, at
the program's defaults (no option sets its budget or its times).
"""

from bench_processes import free_port

MIB = 1 << 20
# Five pairs that each hold 55 MiB of a body they never finish spend the 256 MiB budget.
HOLDERS = 5
HELD_BYTES = 55 * MIB
TARGET_SECONDS = 2.0
# The crowd: fifty holders, each holding a fiftieth of the budget and a little more, and dripping a byte every 0.2 s.
CROWD = 50
CROWD_HELD_BYTES = 256 * MIB // CROWD + MIB
CROWD_TARGET_SECONDS = 5.0
SHAPES = (
    ("drip", "a sixth pair drips a small body, a byte every 0.2 s"),
    ("rotate", "two small bodies drip a byte every 0.3 s each"),
    ("near", "the holders leave 64 KiB of their bodies unsent"),
    ("parked", "a whole 4 MiB body waits for a peer that reads nothing"),
    ("slow", "a whole 4 MiB body waits for a peer that reads 64 KiB every 2 s"),
)
DIRECTIONS = (("up", "agent to server"), ("down", "server to agent"))
# One shape's run: the holders' bytes, the shape and the honest body's wait of at most 60 s.
RUN_TIMEOUT = 300


def honest_seconds(bench, shape, direction, holders=HOLDERS, held=HELD_BYTES):
    """The honest body's time through a fresh proxy, or "failed"."""
    server_port = free_port()
    proxy, port = bench.servers.start_proxy(server_port, log_name="budget-turn.log")
    if not proxy:
        return "failed"
    try:
        lines = bench.figure_lines([bench.program("bench_budget"), "--proxy-port", str(port), "--server-port",
                                    str(server_port), "--shape", shape, "--direction", direction, "--holders",
                                    str(holders), "--held", str(held)], RUN_TIMEOUT)
    finally:
        bench.started.stop(proxy)
    return lines.get("honest", {}).get("seconds", "failed")


def within(took, limit):
    return took <= limit if isinstance(took, float) else False


def budget_turn(bench):
    for direction, label in DIRECTIONS:
        alone = honest_seconds(bench, "clean", direction)
        for shape, what in SHAPES:
            took = honest_seconds(bench, shape, direction)
            bench.row(f"budget turn, {label}, {HOLDERS} x {HELD_BYTES // MIB} MiB held, {what}: honest 1 MiB body",
                      "s", took, [("no attack", alone)],
                      target=(f"<= {TARGET_SECONDS:g} s", within(took, TARGET_SECONDS)))
    alone = honest_seconds(bench, "clean", "up")
    took = honest_seconds(bench, "drip-all", "up", CROWD, CROWD_HELD_BYTES)
    bench.row(f"budget turn, agent to server, {CROWD} holders of {CROWD_HELD_BYTES / MIB:.1f} MiB each dripping a byte "
              f"every 0.2 s: honest 1 MiB body", "s", took, [("no attack", alone)],
              target=(f"<= {CROWD_TARGET_SECONDS:g} s", within(took, CROWD_TARGET_SECONDS)))
