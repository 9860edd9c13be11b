"""Hostile peers inside relayed bodies (bench_bodies, bench/bodies_main.cpp).

Hostile bodies: attackers in one shape start against a fresh proxy, then an authorised pair relays an honest body of
1 MiB; its time stands beside the same body with no attacker, each way. Every shape runs against a proxy of its own,
at the program's defaults.

Link RSS: agents that each announce a 64 MiB body and send 1 MiB of it to a server that reads nothing; the proxy's
RSS growth per agent once the senders have settled.

Update traffic beside hostile or heavy agent bodies, each against a fresh proxy at the program's defaults (logging
at WARNING): a capped share (agents that never authorise hold whole capped update requests and drip into the next;
an honest agent's update answer from the cache and the NOTE behind its request), refused bodies ("GETCONFIG" without
a request key announcing 64 MiB; another pair's 1 MiB list), a download behind an upload (the requester's own slow
upload on its server link; a second requester's files, failed downloads and back-off lines in the log; then the same
with servers that answer in acknowledged ranges) and a burst of requests (1,000 agents' 150 KB update requests at
once; the last answer, pairs ended).

Honest update requests beside holders, agents that never authorise and each send an ARQ_UPDATE header announcing the
capped body and one byte of it, each against a fresh proxy the same way: a slow honest request (200 KB at 20 KB/s
beside 256 holders), a request before authorisation (20 KB, authorised 6 s later, beside 256 holders), a burst before
authorisation (500 agents' 150 KB requests, authorised 6 s later), a line of holders (2,255 that come back once ended;
a small request's answer), unread answers (256 agents leave a downloaded 3 MiB answer unread behind a held request; a
small request's answer) and the holders' RSS per link beside the same links waiting for a full body budget.

Departed agents: 1,000 agents each send "PROTOCOL" and an ARQ_UPDATE header announcing 5,000 bytes with 126 bytes
of its body, to servers that never authorise them, then close in order: the time until every server link has been
reset and the proxy's descriptors are back to what it held before the agents came, beside the same agents leaving
with a reset. A download behind an upload in acknowledged ranges runs once more with servers that serve one download
per link at a time, in order, each to its last range's acknowledgement, and an upload that ends within the row: the
second requester asks once the uploader's link is free again; and once more with the uploader asking for two lists
before its upload, the second requester asking for the second one during the upload.

Downloads queued on an ended link: an agent asks for 32 missing lists at once and half-closes while its server holds
back the first one's answer, the other downloads waiting on its link behind it; another agent then asks for the same
lists: the time until it has every answer, and the failed downloads, back-off and stall lines in the proxy's log.

Downloads in a row: an agent asks for 32 lists the cache lacks in one write, which its server link downloads one
after the other, each answered at once in two acknowledged ranges: the time until the agent has them all, and the
server's time from each "ACK_RANGE" to the link's next "ARQ_UPDATE". Both fake ends set TCP_NODELAY, so a request the
proxy writes behind an acknowledgement the server has not acknowledged yet shows as a wait for the server's delayed
acknowledgement.

A silent server: an agent asks for 8 lists the cache lacks and its server link reads the download requests and never
answers them, kept open; another agent, on a pair whose server answers at once, asks for the same lists 0.5 s later:
the time from the first request until the second agent has every answer, at the program's own download stall and
back-off, and the same log lines by then.

All take an older build of the program beside this one when VELMOD_BENCH_BASE_PROXY names its binary (see
bench_bulk.base_proxy).
"""

import subprocess
import time

import bench_bulk
from bench_hostile import KEPT_PIPES, descriptor_targets
from bench_processes import figures_of, free_port, status_kib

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
# Update traffic: what each run may wait for its honest figure before it gives up ("> N s"), and its targets.
# Capped share: the longest update request an agent link may hold, sent whole by agents that never authorise.
CAPPED_ATTACKERS = 256
CAPPED_BODY = 262208
CAPPED_GIVE_UP = 40
CAPPED_TARGET_SECONDS = 6.0
# Refused bodies: "GETCONFIG" bodies of this length, without a request key, beside another pair's list.
REFUSED_HOLDERS = 4
REFUSED_ANNOUNCED = 64 * MIB
REFUSED_LIST_BYTES = 1 * MIB
REFUSED_GIVE_UP = 20
REFUSED_TARGET_SECONDS = 2.0
# A download behind an upload: the requester's relayed body and the time it takes, longer than the program's
# 120 s download stall; the row gives up long before.
UPLOAD_BYTES = 1 * MIB
UPLOAD_SECONDS = 130
UPLOAD_GIVE_UP = 40
UPLOAD_TARGET_SECONDS = 2.0
# The second requester asks this long after the upload started.
UPLOAD_SECOND_AFTER = 0.5
# A burst of honest requests, more than the agents' share of the body budget at once.
BURST_AGENTS = 1000
BURST_REQUEST_BYTES = 150000
BURST_GIVE_UP = 60
# Holders: agents that never authorise, each sending an ARQ_UPDATE header that announces the capped body and one
# byte of it (28 bytes); the honest requests beside them.
HOLDERS = 256
SLOW_MASK_BYTES = 200000
SLOW_RATE = 20000
SLOW_GIVE_UP = 60
PREAUTH_REQUEST_BYTES = 20000
PREAUTH_AUTHORISE_AFTER = 6
PREAUTH_GIVE_UP = 40
PREBURST_AGENTS = 500
PREBURST_REQUEST_BYTES = 150000
PREBURST_GIVE_UP = 60
# A line of holders that come back once the program ends them: 255 fill the capped share, 2,000 wait behind them.
LINE_HOLDERS = 2255
LINE_GIVE_UP = 60
LINE_TARGET_SECONDS = 2.0
# Answers their agents leave unread: a downloaded file of about 3 MiB, 16 KiB of it read every 20 s.
UNREAD_AGENTS = 256
UNREAD_FILE_BYTES = 3 * MIB
UNREAD_READ_BYTES = 16 * 1024
UNREAD_READ_GAP = 20
UNREAD_GIVE_UP = 40
UNREAD_TARGET_SECONDS = 6.0
# A download behind an upload, its servers answering in ranges, each after the proxy's ACK_RANGE of the one before.
UPLOAD_RANGE_BYTES = 64 * 1024
# The same with servers that serve in order: the upload ends within the row, so that the uploader's link, whose
# answer was given back, is free again and asked for the files once more before the second requester asks.
UPLOAD_IN_ORDER_SECONDS = 3
UPLOAD_IN_ORDER_AFTER_END = 1
# Holders' RSS, beside the same links waiting for a body budget that servers' lists fill.
HELD_LINKS = 1000
HELD_TIMEOUT = 120
# Departed agents: what each sends before it leaves, how long the row waits for the server links' resets and the
# descriptors, and how often it counts them.
DEPARTED_AGENTS = 1000
DEPARTED_ANNOUNCED = 5000
DEPARTED_SENT = 126
DEPARTED_GIVE_UP = 60
DEPARTED_TARGET_SECONDS = 2.0
DEPARTED_LOOK_SECONDS = 0.05
DEPARTED_TIMEOUT = 180
# Downloads queued on an ended link: an agent asks for as many missing lists as a pair may wait on at once, in one
# write, and half-closes while the server holds back the first one's answer; the second requester asks once that
# answer is out, so only the downloads that waited behind it stand between it and its files.
ENDED_LISTS = 32
ENDED_FIRST_DELAY = 5
ENDED_SECOND_AFTER = ENDED_FIRST_DELAY + 0.5
ENDED_GIVE_UP = 40
ENDED_TARGET_SECONDS = 2.0
# Downloads in a row: an agent asks for lists the cache lacks in one write, each of two 64 KiB files that its server
# answers at once in two acknowledged ranges; the pair's server link downloads them one after the other, each next
# request due as soon as the download before is acknowledged. Both fake ends set TCP_NODELAY.
IN_A_ROW_LISTS = 32
IN_A_ROW_FILES = 2
IN_A_ROW_FILE_BYTES = 64 * 1024
IN_A_ROW_GIVE_UP = 20
IN_A_ROW_TARGET_SECONDS = 0.2
IN_A_ROW_GAP_TARGET_MS = 1.0
# A silent server: the first agent's server link takes its download requests and never answers; the second agent
# asks a moment later. The program's download stall is 120 s and its first back-off 1 s: the second agent's answers
# are due soon after the stall, and the row gives up well past it.
SILENT_LISTS = 8
SILENT_SECOND_AFTER = 0.5
DOWNLOAD_STALL_SECONDS = 120
SILENT_TARGET_SECONDS = DOWNLOAD_STALL_SECONDS + 2
SILENT_GIVE_UP = 180
# Lines of the program's log: a download given up as failed, a file's back-off after a failed download, and a
# download's stall.
FAILED_DOWNLOAD_MARKS = ("ended as failed", "[Cache] Download of")
BACK_OFF_MARK = "the next one waits"
STALL_MARK = "stalled"
DOWNLOAD_LOG_LABELS = ("downloads failed", "back-off lines in the log", "stall lines in the log")



def let_leave(bench, process, timeout):
    """The end of input lets a bench_bodies mode close every link and leave; stop() ends it if it does not."""
    process.stdin.close()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    bench.started.stop(process)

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
    capped_share(bench)
    refused_bodies(bench)
    download_behind_upload(bench)
    request_burst(bench)
    slow_request(bench)
    request_before_authorisation(bench)
    burst_before_authorisation(bench)
    line_of_holders(bench)
    unread_answers(bench)
    download_behind_upload(bench, UPLOAD_RANGE_BYTES)
    download_behind_upload(bench, UPLOAD_RANGE_BYTES, in_order=True)
    download_behind_upload(bench, UPLOAD_RANGE_BYTES, in_order=True, two_lists=True)
    queued_on_ended_link(bench)
    silent_server(bench)
    holders_rss(bench)
    departed_agents(bench)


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
        let_leave(bench, process, PAUSED_TIMEOUT)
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


def updates_run(bench, mode, args, timeout, program=None, log_prefix=None, held=False):
    """({key: value} of one bench_bodies run in mode through a fresh proxy, or None) and the proxy's log, which is
    named after log_prefix (the mode unless given): a log the row counts lines of holds that row's runs alone. held:
    the mode holds its links once it has printed, until its input ends, and the log is taken before they go, without
    what their end makes the program write."""
    server_port = free_port()
    log_name = f"{log_prefix or mode}-{'base' if program else 'ours'}.log"
    proxy, port = bench.servers.start_proxy(server_port, verbosity="WARNING", log_name=log_name, program=program)
    if not proxy:
        return None, ""
    command = [bench.program("bench_bodies"), mode, "--proxy-port", str(port), "--server-port",
               str(server_port)] + [str(arg) for arg in args]
    log = None
    try:
        if held:
            process = bench.started.start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = process.stdout.readline()
            log = bench.servers.log_text(log_name)
            let_leave(bench, process, timeout)
            figures = figures_of(line) if line.startswith(mode) else None
        else:
            figures = bench.figure_lines(command, timeout).get(mode)
    finally:
        bench.started.stop(proxy)
    return figures, bench.servers.log_text(log_name) if log is None else log


def updates_runs(bench, mode, args, timeout=RUN_TIMEOUT, log_prefix=None, held=False):
    """This build's run and the base build's, when one is named: [(name, figures, log)], ours first."""
    runs = [("ours", *updates_run(bench, mode, args, timeout, log_prefix=log_prefix, held=held))]
    base = bench_bulk.base_proxy()
    if base:
        runs.append((f"base build {base}", *updates_run(bench, mode, args, timeout, base, log_prefix, held)))
    return runs


def waited(figures, key, give_up):
    """What a row shows of seconds waited: the figure, "> N s" when the run gave up, "failed" without a run."""
    if figures is None or key not in figures:
        return "failed"
    return f"> {give_up:g} s" if figures[key] < 0 else figures[key]


def within(value, seconds):
    return isinstance(value, float) and value <= seconds


def capped_share(bench):
    runs = updates_runs(bench, "capped", ["--attackers", CAPPED_ATTACKERS, "--body", CAPPED_BODY, "--give-up",
                                          CAPPED_GIVE_UP])
    ours = runs[0][1]
    what = (f"capped share: {CAPPED_ATTACKERS} agents that never authorise each send an ARQ_UPDATE with a whole "
            f"capped body ({CAPPED_BODY:,} bytes), then the next one's header and a byte of its body every 30 s; an "
            f"authorised agent asks for a list the cache holds, a NOTE behind the request")
    for key, label in (("answer", "its update answer"), ("note", "the NOTE at the server")):
        value = waited(ours, key, CAPPED_GIVE_UP)
        baselines = [("no attack yet, same proxy", waited(ours, f"before_{key}", CAPPED_GIVE_UP))]
        baselines += [(name, waited(figures, key, CAPPED_GIVE_UP)) for name, figures, _ in runs[1:]]
        reached, note = None, None
        if ours is not None:
            reached = within(value, CAPPED_TARGET_SECONDS) and not ours.get("ended")
            note = (f"honest pair {'ENDED' if ours.get('ended') else 'kept'}; attackers ended "
                    f"{ours.get('attackers_ended', 0):.0f} of {ours.get('attackers', 0):.0f}")
        bench.row(f"{what}: {label}", "s", value, baselines,
                  target=(f"<= {CAPPED_TARGET_SECONDS:g} s, the honest pair kept", reached, note))


def refused_bodies(bench):
    runs = updates_runs(bench, "refused", ["--holders", REFUSED_HOLDERS, "--announced", REFUSED_ANNOUNCED,
                                           "--list-bytes", REFUSED_LIST_BYTES, "--give-up", REFUSED_GIVE_UP])
    ours = runs[0][1]
    value = waited(ours, "seconds", REFUSED_GIVE_UP)
    baselines = [("no attack yet, same proxy", waited(ours, "before", REFUSED_GIVE_UP))]
    baselines += [(name, waited(figures, "seconds", REFUSED_GIVE_UP)) for name, figures, _ in runs[1:]]
    reached, note = None, None
    if ours is not None:
        reached = within(value, REFUSED_TARGET_SECONDS) and not ours.get("ended")
        note = (f"honest pair {'ENDED' if ours.get('ended') else 'kept'}; holders ended "
                f"{ours.get('holders_ended', 0):.0f} of {ours.get('holders', 0):.0f}")
    size = f"{ours['bytes'] / MIB:.2f} MiB" if ours else f"{REFUSED_LIST_BYTES // MIB} MiB"
    bench.row(f"refused bodies: {REFUSED_HOLDERS} authorised agents each send \"GETCONFIG "
              f"T{REFUSED_ANNOUNCED}\" without a request key and a byte, then a byte every 30 s: another pair's "
              f"{size} list (SNF_UPDATE) to its agent", "s", value, baselines,
              target=(f"<= {REFUSED_TARGET_SECONDS:g} s, the honest pair kept", reached, note))


def log_counts(log):
    """(failed downloads, back-off lines, stall lines) in a proxy's log."""
    lines = log.splitlines()
    failed = sum(any(mark in line for mark in FAILED_DOWNLOAD_MARKS) for line in lines)
    return failed, sum(BACK_OFF_MARK in line for line in lines), sum(STALL_MARK in line for line in lines)


def log_count_rows(bench, what, runs, labels, judged=True):
    """One row per count of log_counts that labels names, in its order, each with the target 0 when judged (a row
    whose fault makes some of them is only shown them)."""
    # Counted only where the run printed: a log without its run says nothing.
    counts = [log_counts(log) if figures is not None else (None, None, None) for _, figures, log in runs]
    for index, label in enumerate(labels):
        value = counts[0][index]
        bench.row(f"{what}: {label} (log at WARNING, up to the row's end)", "count", value,
                  [(name, count[index]) for (name, _, _), count in zip(runs[1:], counts[1:])],
                  target=("0", value == 0 if value is not None else None) if judged else None)


def download_behind_upload(bench, range_bytes=0, in_order=False, two_lists=False):
    """two_lists: the uploader asks for a second list behind the first before its upload, and the second requester
    asks for that one during the upload."""
    upload_seconds, second_after = ((UPLOAD_IN_ORDER_SECONDS, UPLOAD_IN_ORDER_SECONDS + UPLOAD_IN_ORDER_AFTER_END)
                                    if in_order else (UPLOAD_SECONDS, UPLOAD_SECOND_AFTER))
    if two_lists:
        second_after = UPLOAD_SECOND_AFTER
    runs = updates_runs(bench, "upload", ["--upload-bytes", UPLOAD_BYTES, "--upload-seconds", upload_seconds,
                                          "--range-bytes", range_bytes, "--in-order", int(in_order), "--two-lists",
                                          int(two_lists), "--second-after", second_after, "--give-up",
                                          UPLOAD_GIVE_UP],
                        log_prefix="upload" + ("-ranges" if range_bytes else "") + ("-inorder" if in_order else "") +
                        ("-two-lists" if two_lists else ""))
    ours = runs[0][1]
    ranges = (f", the servers answering in ranges of {range_bytes // 1024} KiB, each after the proxy's ACK_RANGE of "
              f"the one before" if range_bytes else "")
    start = ("and then, once its server is asked and 0.3 s before the first range, starts" if range_bytes
             else "and, in the same write, starts")
    second = f"asks {second_after:g} s later"
    if in_order:
        ranges += (", one download per link at a time, in order: a link's next request is taken up once the last "
                   "range of the answer before is acknowledged")
        if not two_lists:
            second = f"asks {UPLOAD_IN_ORDER_AFTER_END:g} s after the upload's end, its link free again"
    subject, asks = "download behind an upload", "a list the cache lacks"
    if two_lists:
        subject = "two lists behind an upload"
        asks = "two lists the cache lacks, the second one's download waiting on its link behind the first,"
        second = f"asks for the second list {second_after:g} s after the upload started"
    what = (f"{'acknowledged ranges, in-order server: ' if in_order else ''}{subject}{ranges}: an authorised agent "
            f"asks for {asks} {start} a {UPLOAD_BYTES // MIB} MiB relayed body sent over {upload_seconds:g} s; a "
            f"second requester on another pair {second}")
    seconds = waited(ours, "seconds", UPLOAD_GIVE_UP)
    note = None
    if ours is not None:
        acknowledged = f", ranges acknowledged {ours.get('acknowledged', 0):.0f}" if range_bytes else ""
        note = (f"downloads the servers answered {ours.get('downloads', 0):.0f}{acknowledged}; pairs ended "
                f"{ours.get('uploader_ended', 0) + ours.get('ended', 0):.0f}")
    bench.row(f"{what}: the second requester's files", "s", seconds,
              [(name, waited(figures, "seconds", UPLOAD_GIVE_UP)) for name, figures, _ in runs[1:]],
              target=(f"<= {UPLOAD_TARGET_SECONDS:g} s", within(seconds, UPLOAD_TARGET_SECONDS) if ours else None,
                      note))
    log_count_rows(bench, what, runs, ("downloads failed", "back-off lines in the log"))


def all_answered(figures, give_up):
    """What a row shows of an agent's wait for every list it asked for: its seconds, "> N s (n of m answered)" when
    the run gave up (n "none" when nothing came), "failed" without a run."""
    if figures is None or "seconds" not in figures:
        return "failed"
    if figures["seconds"] < 0:
        came = f"{figures['answered']:.0f}" if figures["answered"] else "none"
        return f"> {give_up:g} s ({came} of {figures['lists']:.0f} answered)"
    return figures["seconds"]


def all_answered_row(bench, what, runs, give_up, target, holds, note_of):
    """The row of an agent's wait for every list it asked for, this build's beside the base build's: target's text,
    whether holds(value), and note_of(figures) after the verdict."""
    ours = runs[0][1]
    value = all_answered(ours, give_up)
    bench.row(what, "s", value, [(name, all_answered(figures, give_up)) for name, figures, _ in runs[1:]],
              target=(target, holds(value) if ours else None, note_of(ours) if ours else None))


def queued_on_ended_link(bench):
    runs = updates_runs(bench, "ended", ["--lists", ENDED_LISTS, "--first-delay", ENDED_FIRST_DELAY,
                                         "--second-after", ENDED_SECOND_AFTER, "--give-up", ENDED_GIVE_UP],
                        log_prefix="ended-link")
    what = (f"downloads queued on an ended link: an authorised agent asks for {ENDED_LISTS} lists the cache lacks in "
            f"one write, the first one's download answered {ENDED_FIRST_DELAY:g} s late and the others waiting on "
            f"its link behind it, and half-closes meanwhile; another agent asks for the same lists "
            f"{ENDED_SECOND_AFTER:g} s after that end, once the late answer is out")

    def note_of(figures):
        passed = f"{figures['passed']:.3f} s" if figures["passed"] >= 0 else "never"
        return (f"the first agent's end at the server after {passed}; late answer "
                f"{'out' if figures['late_answered'] else 'NOT out'}; downloads the servers answered "
                f"{figures['downloads']:.0f}; second pair {'ENDED' if figures['ended'] else 'kept'}")
    all_answered_row(bench, f"{what}: the second agent's {ENDED_LISTS} answers", runs, ENDED_GIVE_UP,
                     f"<= {ENDED_TARGET_SECONDS:g} s", lambda value: within(value, ENDED_TARGET_SECONDS), note_of)
    log_count_rows(bench, what, runs, DOWNLOAD_LOG_LABELS)


def silent_server(bench):
    runs = updates_runs(bench, "silent", ["--lists", SILENT_LISTS, "--second-after", SILENT_SECOND_AFTER,
                                          "--give-up", SILENT_GIVE_UP], log_prefix="silent-server", held=True)
    what = (f"a silent server: an authorised agent asks for {SILENT_LISTS} lists the cache lacks in one write, its "
            f"server link reading the download requests and never answering, kept open; another agent, whose server "
            f"answers at once, asks for the same lists {SILENT_SECOND_AFTER:g} s later")

    def note_of(figures):
        return (f"requests at the silent server {figures['silent_requests']:.0f}, its pair "
                f"{'ENDED' if figures['silent_ended'] else 'kept'}; downloads the answering server answered "
                f"{figures['downloads']:.0f} of {figures['requests']:.0f} asked; second pair "
                f"{'ENDED' if figures['ended'] else 'kept'}")
    all_answered_row(bench, f"{what}: the second agent's {SILENT_LISTS} answers, from the first agent's request", runs,
                     SILENT_GIVE_UP,
                     f"<= {SILENT_TARGET_SECONDS:g} s (the {DOWNLOAD_STALL_SECONDS} s download stall and 2 s)",
                     lambda value: within(value, SILENT_TARGET_SECONDS), note_of)
    # The silent link's stalls and the back-off after them are the program's way out: shown, not held to 0.
    log_count_rows(bench, what, runs, DOWNLOAD_LOG_LABELS, judged=False)


def request_burst(bench):
    agents = min(BURST_AGENTS, max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2))
    limited = "" if agents == BURST_AGENTS else f" (descriptor limit {bench.descriptors})"
    runs = updates_runs(bench, "burst", ["--agents", agents, "--request-bytes", BURST_REQUEST_BYTES, "--give-up",
                                         BURST_GIVE_UP])
    ours = runs[0][1]

    def last_answer(figures):
        """The seconds until the last answer, or how many were answered when not all were (within the give-up)."""
        if figures is None:
            return "failed"
        if figures["answered"] != figures["agents"]:
            return f"{figures['answered']:.0f} of {figures['agents']:.0f} answered"
        return figures["seconds"]
    what = (f"burst of requests: {agents} authorised agents{limited} each send a {BURST_REQUEST_BYTES // 1000} KB "
            f"update request at once (the first file of a held list of one file per mask character)")
    value = last_answer(ours)
    bench.row(f"{what}: until the last answer", "s", value,
              [(name, last_answer(figures)) for name, figures, _ in runs[1:]],
              target=(f"every request answered within {BURST_GIVE_UP} s", isinstance(value, float) if ours else None))
    ended = ours.get("ended") if ours else None
    bench.row(f"{what}: pairs the program ended", "count", ended,
              [(name, figures.get("ended") if figures else None) for name, figures, _ in runs[1:]],
              target=("0", ended == 0 if ended is not None else None))


def answered(figures, key, give_up):
    """What a row shows of an honest answer: its seconds, "ended" when the program ended the honest pair instead,
    "> N s" when the run gave up, "failed" without a run."""
    if figures is None or key not in figures:
        return "failed"
    if figures[key] < 0:
        return "ended" if figures.get("ended") else f"> {give_up:g} s"
    return figures[key]


def holders_note(figures, key="holders_ended", count="holders"):
    if figures is None:
        return None
    return (f"honest pair {'ENDED' if figures.get('ended') else 'kept'}; holders ended {figures.get(key, 0):.0f} of "
            f"{figures.get(count, 0):.0f}")


def honest_row(bench, what, runs, key, give_up, seconds=None, note=None):
    """A row of an honest answer beside the base build's: answered (within seconds, when given), the pair kept."""
    ours = runs[0][1]
    value = answered(ours, key, give_up)
    reached = None
    if ours is not None:
        reached = isinstance(value, float) and not ours.get("ended") and (seconds is None or value <= seconds)
    wanted = f"within {seconds:g} s" if seconds is not None else "answered"
    bench.row(what, "s", value, [(name, answered(figures, key, give_up)) for name, figures, _ in runs[1:]],
              target=(f"{wanted}, the honest pair kept", reached, note or holders_note(ours)))


def slow_request(bench):
    runs = updates_runs(bench, "slow", ["--holders", HOLDERS, "--mask-bytes", SLOW_MASK_BYTES, "--rate", SLOW_RATE,
                                        "--give-up", SLOW_GIVE_UP])
    honest_row(bench, f"slow honest request: an authorised agent sends a {SLOW_MASK_BYTES // 1000} KB update request "
               f"({SLOW_MASK_BYTES:,}-byte mask, the first file of a held list) at {SLOW_RATE // 1000} KB/s, while "
               f"{HOLDERS} agents that never authorise each send an ARQ_UPDATE header announcing the cap "
               f"({CAPPED_BODY:,} bytes) and one byte: its answer, from its first byte", runs, "answer", SLOW_GIVE_UP)


def request_before_authorisation(bench):
    runs = updates_runs(bench, "preauth", ["--holders", HOLDERS, "--request-bytes", PREAUTH_REQUEST_BYTES,
                                           "--authorise-after", PREAUTH_AUTHORISE_AFTER, "--give-up",
                                           PREAUTH_GIVE_UP])
    honest_row(bench, f"request before authorisation: an agent sends a {PREAUTH_REQUEST_BYTES // 1000} KB update "
               f"request (the first file of a held list) before its server authorises it, "
               f"{PREAUTH_AUTHORISE_AFTER} s later, while {HOLDERS} agents that never authorise each send a capped "
               f"ARQ_UPDATE header and one byte: its answer, from the request", runs, "answer", PREAUTH_GIVE_UP)


def burst_before_authorisation(bench):
    agents = min(PREBURST_AGENTS, max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2))
    limited = "" if agents == PREBURST_AGENTS else f" (descriptor limit {bench.descriptors})"
    runs = updates_runs(bench, "preburst", ["--agents", agents, "--request-bytes", PREBURST_REQUEST_BYTES,
                                            "--authorise-after", PREAUTH_AUTHORISE_AFTER, "--give-up",
                                            PREBURST_GIVE_UP])
    ours = runs[0][1]

    def last_answer(figures):
        if figures is None:
            return "failed"
        if figures["answered"] != figures["agents"]:
            return f"{figures['answered']:.0f} of {figures['agents']:.0f} answered"
        return figures["seconds"]
    what = (f"burst before authorisation: {agents} agents{limited} each send a {PREBURST_REQUEST_BYTES // 1000} KB "
            f"update request at once (the first file of a held list) before their servers authorise them, "
            f"{PREAUTH_AUTHORISE_AFTER} s later")
    value = last_answer(ours)
    bench.row(f"{what}: until the last answer", "s", value,
              [(name, last_answer(figures)) for name, figures, _ in runs[1:]],
              target=(f"every request answered within {PREBURST_GIVE_UP} s",
                      isinstance(value, float) if ours else None))
    ended = ours.get("ended") if ours else None
    bench.row(f"{what}: pairs the program ended", "count", ended,
              [(name, figures.get("ended") if figures else None) for name, figures, _ in runs[1:]],
              target=("0", ended == 0 if ended is not None else None))


def line_of_holders(bench):
    holders = min(LINE_HOLDERS, max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2))
    limited = "" if holders == LINE_HOLDERS else f" (descriptor limit {bench.descriptors})"
    runs = updates_runs(bench, "line", ["--holders", holders, "--give-up", LINE_GIVE_UP])
    ours = runs[0][1]
    note = None
    if ours is not None:
        note = (f"honest pair {'ENDED' if ours.get('ended') else 'kept'}; holders the program ended and that came "
                f"back {ours.get('comebacks', 0):.0f}")
    honest_row(bench, f"line of holders: {holders} agents{limited} that never authorise each send a capped "
               f"ARQ_UPDATE header and one byte, each one the program ends coming back to do it again; an authorised "
               f"agent asks for a small held list: its answer", runs, "answer", LINE_GIVE_UP, LINE_TARGET_SECONDS,
               note)


def unread_answers(bench):
    runs = updates_runs(bench, "unread", ["--agents", UNREAD_AGENTS, "--file-bytes", UNREAD_FILE_BYTES,
                                          "--read-bytes", UNREAD_READ_BYTES, "--read-gap", UNREAD_READ_GAP,
                                          "--give-up", UNREAD_GIVE_UP])
    ours = runs[0][1]
    note = None
    if ours is not None:
        note = (f"honest pair {'ENDED' if ours.get('ended') else 'kept'}; downloads {ours.get('downloads', 0):.0f}; "
                f"readers ended {ours.get('agents_ended', 0):.0f} of {ours.get('agents', 0):.0f}")
    honest_row(bench, f"unread answers: {UNREAD_AGENTS} authorised agents each ask for a {UNREAD_FILE_BYTES // MIB} "
               f"MiB file the proxy must download and, in the same write, send a capped ARQ_UPDATE header and one "
               f"byte, then read {UNREAD_READ_BYTES // 1024} KiB of their answers every {UNREAD_READ_GAP} s; then "
               f"another agent asks for a small held list: its answer", runs, "answer", UNREAD_GIVE_UP,
               UNREAD_TARGET_SECONDS, note)


def held_growth(bench, links, full_budget, program=None):
    """(RSS growth per link in KiB, links the program ended by then) of holders through a fresh proxy, the body budget
    filled first when asked, or (None, None)."""
    server_port = free_port()
    proxy, port = bench.servers.start_proxy(server_port, log_name="held.log", program=program)
    if not proxy:
        return None, None
    growth = ended = None
    try:
        process = bench.started.start([bench.program("bench_bodies"), "held", "--proxy-port", str(port),
                                       "--server-port", str(server_port), "--links", str(links), "--full-budget",
                                       str(int(full_budget))],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if process.stdout.readline().startswith("ready"):
            before = status_kib(proxy, "VmRSS")
            process.stdin.write("go\n")
            process.stdin.flush()
            line = process.stdout.readline()
            if line.startswith("held"):
                time.sleep(0.5)
                after = status_kib(proxy, "VmRSS")
                ended = float(dict(word.split("=") for word in line.split()[1:])["ended"])
                if before is not None and after is not None:
                    growth = (after - before) / links
        let_leave(bench, process, HELD_TIMEOUT)
    finally:
        bench.started.stop(proxy)
    return growth, ended


def holders_rss(bench):
    base = bench_bulk.base_proxy()
    links = min(HELD_LINKS, max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2))
    limited = "" if links == HELD_LINKS else f" (descriptor limit {bench.descriptors})"
    growth, ended = held_growth(bench, links, False)
    waiting, _ = held_growth(bench, links, True)
    baselines = [("authorised links waiting for a full body budget", waiting)]
    if base:
        baselines.append((f"base build {base}", held_growth(bench, links, False, base)[0]))
        baselines.append((f"base build {base}, waiting", held_growth(bench, links, True, base)[0]))
    reached = growth <= waiting if growth is not None and waiting is not None else None
    note = f"links the program ended by then {ended:.0f}" if ended is not None else None
    bench.row(f"holders' RSS: {links} agents{limited} that never authorise each send a capped ARQ_UPDATE header and "
              f"one byte; beside them as many authorised agents that send the same once four servers' 64 MiB lists "
              f"hold the whole body budget, so that their requests wait for it: RSS growth per link for the request",
              "KiB", growth, baselines,
              target=("<= a link waiting for the budget", reached, note))


def departed_back(before, targets):
    """Whether the proxy holds no more descriptors than before, aside from up to KEPT_PIPES kept empty pipes."""
    pipes_before = sum(target.startswith("pipe:") for target in before)
    pipes = sum(target.startswith("pipe:") for target in targets)
    return len(targets) - pipes <= len(before) - pipes_before and pipes <= max(pipes_before, 2 * KEPT_PIPES)


def departed_run(bench, agents, reset, program=None):
    """{seconds, resets, orderly, open, descriptors, before, ...} of departed agents through a fresh proxy, or None.
    seconds: until every server link was reset and the descriptors were back, -1 when not within the give-up."""
    server_port = free_port()
    proxy, port = bench.servers.start_proxy(server_port, log_name="departed.log", program=program)
    if not proxy:
        return None
    figures = None
    try:
        time.sleep(0.2)
        before = descriptor_targets(proxy)
        process = bench.started.start([bench.program("bench_bodies"), "departed", "--proxy-port", str(port),
                                       "--server-port", str(server_port), "--agents", str(agents), "--announced",
                                       str(DEPARTED_ANNOUNCED), "--sent", str(DEPARTED_SENT), "--reset",
                                       str(int(reset)), "--give-up", str(DEPARTED_GIVE_UP)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if before is not None and process.stdout.readline().startswith("ready"):
            process.stdin.write("go\n")
            process.stdin.flush()
            began = time.monotonic()
            back = None
            while back is None and time.monotonic() - began < DEPARTED_GIVE_UP:
                targets = descriptor_targets(proxy)
                if targets is None:
                    break
                if departed_back(before, targets):
                    back = time.monotonic() - began
                else:
                    time.sleep(DEPARTED_LOOK_SECONDS)
            line = process.stdout.readline()
            after = descriptor_targets(proxy)
            if line.startswith("departed") and after is not None:
                figures = {key: float(value) for key, value in (word.split("=") for word in line.split()[1:])}
                figures["before"], figures["descriptors"] = len(before), len(after)
                figures["back"] = -1 if back is None else back
                resets_in = figures["seconds"]
                figures["seconds"] = max(resets_in, back) if back is not None and resets_in >= 0 else -1
        let_leave(bench, process, DEPARTED_TIMEOUT)
    finally:
        bench.started.stop(proxy)
    return figures


def departed_agents(bench):
    base = bench_bulk.base_proxy()
    agents = min(DEPARTED_AGENTS, max(0, (bench.descriptors - DESCRIPTOR_MARGIN) // 2))
    limited = "" if agents == DEPARTED_AGENTS else f" (descriptor limit {bench.descriptors})"
    ours = departed_run(bench, agents, False)
    runs = [("the same agents leaving with a reset, same build", departed_run(bench, agents, True))]
    if base:
        runs.append((f"base build {base}", departed_run(bench, agents, False, base)))

    def until_back(figures):
        if figures is None:
            return "failed"
        return figures["seconds"] if figures["seconds"] >= 0 else f"> {DEPARTED_GIVE_UP:g} s (never)"
    value = until_back(ours)
    note = None
    if ours is not None:
        back = f"{ours['back']:.3f} s" if ours["back"] >= 0 else f"not within {DEPARTED_GIVE_UP:g} s"
        note = (f"server links reset {ours['resets']:.0f} of {ours['agents']:.0f} (ended in order "
                f"{ours['orderly']:.0f}, still open {ours['open']:.0f}); descriptors back {back}, "
                f"{ours['descriptors']:.0f} at the end (before {ours['before']:.0f})")
    bench.row(f"departed agents: {agents} agents{limited} each send PROTOCOL, an ARQ_UPDATE header announcing "
              f"{DEPARTED_ANNOUNCED:,} bytes and {DEPARTED_SENT} bytes of its body, then close in order; their server "
              f"never authorises: until every server link has been reset and the proxy's descriptors are back",
              "s", value, [(name, until_back(figures)) for name, figures in runs],
              target=(f"<= {DEPARTED_TARGET_SECONDS:g} s", within(value, DEPARTED_TARGET_SECONDS) if ours else None,
                      note))


def downloads_in_a_row(bench):
    runs = updates_runs(bench, "downloads", ["--lists", IN_A_ROW_LISTS, "--files", IN_A_ROW_FILES, "--file-bytes",
                                             IN_A_ROW_FILE_BYTES, "--range-bytes", UPLOAD_RANGE_BYTES, "--give-up",
                                             IN_A_ROW_GIVE_UP],
                        log_prefix="downloads-in-a-row")
    ours = runs[0][1]
    what = (f"downloads in a row: an authorised agent asks for {IN_A_ROW_LISTS} lists the cache lacks in one write, "
            f"each of {IN_A_ROW_FILES} files of {IN_A_ROW_FILE_BYTES // 1024} KiB, which its server link downloads one "
            f"after the other, the server answering each request and each range at once in ranges of "
            f"{UPLOAD_RANGE_BYTES // 1024} KiB, each after the proxy's ACK_RANGE of the one before; both fake ends "
            f"set TCP_NODELAY")
    all_answered_row(bench, f"{what}: until the agent has every list", runs, IN_A_ROW_GIVE_UP,
                     f"< {IN_A_ROW_TARGET_SECONDS:g} s",
                     lambda value: isinstance(value, float) and value < IN_A_ROW_TARGET_SECONDS,
                     lambda figures: (f"downloads the server answered {figures['downloads']:.0f}, ranges acknowledged "
                                      f"{figures['acknowledged']:.0f}; pair {'ENDED' if figures['ended'] else 'kept'}"))

    def gap(figures, key):
        if figures is None:
            return "failed"
        return figures[key] if figures["gaps"] else None
    gaps = "from each ACK_RANGE to the link's next ARQ_UPDATE, as they reached the server"
    if ours:
        gaps += f" ({ours['gaps']:.0f} gaps)"
    bench.row(f"{what}: {gaps}: median", "ms", gap(ours, "gap_median_ms"),
              [(name, gap(figures, "gap_median_ms")) for name, figures, _ in runs[1:]])
    longest = gap(ours, "gap_max_ms")
    bench.row(f"{what}: {gaps}: longest", "ms", longest,
              [(name, gap(figures, "gap_max_ms")) for name, figures, _ in runs[1:]],
              target=(f"< {IN_A_ROW_GAP_TARGET_MS:g} ms",
                      isinstance(longest, float) and longest < IN_A_ROW_GAP_TARGET_MS if ours else None))
    log_count_rows(bench, what, runs, ("downloads failed",))
