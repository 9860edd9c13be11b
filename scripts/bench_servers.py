"""The servers a bench run measures or measures against: velmod-proxy itself, the layer relay (bench_relay), HAProxy
in TCP mode (as installed, and tuned for bulk transfer) and nginx serving files, each started fresh on loopback with a
private configuration in the run's temporary directory."""

import os
import shutil
import subprocess
import sys
import tempfile

from bench_processes import die_with_parent, free_port, read_port, unprivileged_user, wait_listening_quietly

POOL_SIZE = 2
HAPROXY_THREADS = 2
# The tuned HAProxy: buffers of this size, and the kernel's splice between its sockets where it pays.
HAPROXY_TUNED_BUFSIZE = 262144
NGINX_WORKERS = 2
# No bench program outlives this, whatever happens to the driver.
PROGRAM_LIFETIME = 900


class Servers:
    def __init__(self, build_dir, started, temp, descriptors):
        self.build_dir = build_dir
        # HAProxy refuses to start when its connection limit needs more descriptors than it may open.
        self.max_connections = (descriptors - 100) // 2
        self.started = started
        self.temp = temp
        self.haproxy = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
        self.nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")

    def program(self, name):
        return os.path.join(self.build_dir, "bench", name)

    def private_dir(self, prefix):
        return tempfile.mkdtemp(prefix=prefix, dir=self.temp)

    # velmod-proxy ----------------------------------------------------------------------------------------------

    def start_proxy(self, forward_port, cache_root=None, verbosity="CRIT", log_name="proxy.log", stdout=None,
                    program=None):
        """velmod-proxy at its default pool, relaying every agent to forward_port: (process, port), or (None, None)
        when it did not come up. Its log goes to log_name in the temporary directory unless stdout is given; program
        names another build's binary to run in its place."""
        for _ in range(3):
            port = free_port()
            root = cache_root or self.private_dir("cache-")
            config = os.path.join(self.temp, "velmod-proxy.xml")
            with open(config, "w") as out:
                out.write(f"""<velmod-proxy>
  <cache-root>{root}</cache-root>
  <listen spec="ip(127.0.0.1),port({port})"><forward to="tcp/127.0.0.1:{forward_port}"/></listen>
</velmod-proxy>
""")
            args = [program or os.path.join(self.build_dir, "proxy", "velmod-proxy"), f"--conf={config}",
                    f"--pool-size={POOL_SIZE}", f"--verbosity={verbosity}", "--use-console-log"]
            if stdout is not None:
                return self.started.start(args, stdout=stdout, stderr=subprocess.STDOUT, text=True), port
            with open(os.path.join(self.temp, log_name), "a") as log:
                proxy = self.started.start(args, stdout=log, stderr=log)
            if wait_listening_quietly(proxy, port):
                return proxy, port
            self.started.stop(proxy)
        sys.stderr.write(f"bench: velmod-proxy did not start; see its log {log_name}\n")
        return None, None

    def log_text(self, log_name):
        try:
            with open(os.path.join(self.temp, log_name)) as log:
                return log.read()
        except OSError:
            return ""

    # The layer relay and HAProxy ---------------------------------------------------------------------------------

    def start_relay(self, target_port):
        relay = self.started.start([self.program("bench_relay"), "--target", f"127.0.0.1:{target_port}",
                                    "--threads", str(POOL_SIZE), "--max-seconds", str(PROGRAM_LIFETIME)],
                                   stdout=subprocess.PIPE, text=True)
        return relay, read_port(relay, "the relay")

    def start_haproxy(self, target_port, connections, tuned=False):
        """A fresh HAProxy in the foreground, at its defaults or tuned: (process, port), or (None, None) when it is
        missing or does not come up."""
        if not self.haproxy:
            return None, None
        name = "haproxy-tuned" if tuned else "haproxy"
        log_path = os.path.join(self.temp, f"{name}.log")
        maxconn = min(connections + 1000, self.max_connections)
        tuning = ("", "")
        if tuned:
            # A splice pipe takes two descriptors, as a relayed connection does. HAProxy's default of maxconn / 4
            # pipes does not fit in the descriptor limit with thousands of idle connections: the pipes get what the
            # connections leave, at most one each way per connection.
            maxpipes = min(2 * connections + 16, max(self.max_connections - connections, 0))
            maxconn = min(maxconn, self.max_connections - maxpipes)
            tuning = (f"    tune.bufsize {HAPROXY_TUNED_BUFSIZE}\n    maxpipes {maxpipes}\n",
                      "    option splice-auto\n")
        for _ in range(3):
            port = free_port()
            config = os.path.join(self.temp, f"{name}.cfg")
            with open(config, "w") as out:
                out.write(f"""global
    nbthread {HAPROXY_THREADS}
    maxconn {maxconn}
{tuning[0]}defaults
    mode tcp
{tuning[1]}    maxconn {maxconn}
    timeout connect 5s
    timeout client 300s
    timeout server 300s
frontend bench
    bind 127.0.0.1:{port}
    default_backend sink
backend sink
    server sink 127.0.0.1:{target_port}
""")
            with open(log_path, "w") as log:
                haproxy = self.started.start([self.haproxy, "-db", "-f", config], stdout=log, stderr=log)
            # A probe connection would be relayed: a server that plays whole sessions would count it as one.
            if wait_listening_quietly(haproxy, port, seconds=5):
                return haproxy, port
            self.started.stop(haproxy)
        with open(log_path) as log:
            sys.stderr.write(f"bench: HAProxy{' (tuned)' if tuned else ''} did not start:\n" + log.read())
        return None, None

    def middles(self, target_port, connections):
        """The relays under test, each fresh: (name, process or None, port or None)."""
        proxy, proxy_port = self.start_proxy(target_port)
        yield "velmod-proxy", proxy, proxy_port
        if proxy:
            self.started.stop(proxy)
        relay, relay_port = self.start_relay(target_port)
        yield "layer relay", relay, relay_port
        self.started.stop(relay)
        for name, tuned in (("HAProxy", False), ("HAProxy tuned", True)):
            haproxy, haproxy_port = self.start_haproxy(target_port, connections, tuned)
            yield name, haproxy, haproxy_port
            if haproxy:
                self.started.stop(haproxy)

    # nginx -------------------------------------------------------------------------------------------------------

    def start_nginx(self, root):
        """nginx with its workers serving root over HTTP on loopback, run as an unprivileged user when we are root:
        (process, port), or (None, None) when it is missing or does not come up."""
        if not self.nginx:
            return None, None
        work = self.private_dir("nginx-")
        user = unprivileged_user()
        if user:
            # Its own directory, and the way through ours to the files (ours is private to its owner otherwise).
            os.chown(work, user.pw_uid, user.pw_gid)
            os.chmod(self.temp, 0o711)
        for _ in range(3):
            port = free_port()
            config = os.path.join(work, "nginx.conf")
            with open(config, "w") as out:
                out.write(f"""worker_processes {NGINX_WORKERS};
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
""")

            def drop_rights():
                die_with_parent()
                if user:
                    os.setgroups([])
                    os.setgid(user.pw_gid)
                    os.setuid(user.pw_uid)

            with open(os.path.join(self.temp, "nginx.log"), "w") as log:
                nginx = subprocess.Popen([self.nginx, "-p", work, "-c", config, "-e", f"{work}/error.log"],
                                         stdout=log, stderr=log, preexec_fn=drop_rights)
            self.started.processes.append(nginx)
            if wait_listening_quietly(nginx, port, seconds=10):
                return nginx, port
            self.started.stop(nginx)
        sys.stderr.write(f"bench: nginx did not start; see {work}/error.log\n")
        return None, None
