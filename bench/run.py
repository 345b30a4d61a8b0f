#!/usr/bin/env python3
"""Benchmark harness: Harbix against peer proxies, side by side in one run.

Runs inside a network namespace of its own (bench/run.sh puts it there), so everything is on a
private loopback. Every scenario is measured for every target in each round, rounds interleaved
so that machine noise hits all alike; the table shows medians and ratios, and a JSON file keeps
every raw figure.

Targets: "direct" (no proxy: the physical limit of this machine), Harbix with "Use Threads" 1
and 0, squid and tinyproxy, all as CONNECT proxies in front of the same source server; for the
SOCKS scenario Harbix's SOCKS service, dante and microsocks as SOCKS 5 proxies in front of it. The
FTP scenario (not among the default scenarios) downloads a 1 GiB file from vsftpd in passive mode,
direct, through Harbix's FTP proxy and through Debian's ftp-proxy. The DNS scenario runs dnsperf
against Harbix's DNS proxy and against a dnsmasq that forwards without a cache, both in front of
an upstream dnsmasq on 127.0.0.2:53: queries forwarded upstream, and queries for localhost that
each answers from the system's hosts file ("direct" asks the upstream itself).
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_PORT = 9100
ORIGIN_PORT = 9200  # nginx, the origin of the HTTP scenarios
FTP_SERVER_PORT = 9300  # vsftpd, the server of the FTP scenario
FTP_PORTS = {"harbix": 2121, "harbix-nothreads": 2121, "ftp-proxy": 2122}
# The targets that only relay FTP, and only the FTP scenario.
FTP_TARGETS = ["ftp-proxy"]
FTP_FILE_MIB = 1024
PORTS = {"harbix": 2525, "harbix-nothreads": 2525, "harbix-base": 2525, "squid": 3128, "tinyproxy": 8888}
HTTP_PORTS = {"harbix": 8080, "harbix-nothreads": 8080, "harbix-base": 8080, "squid": 3128, "tinyproxy": 8888,
              "harbix-cache": 8080, "squid-mem": 3128, "squid-disk": 3128}
SOCKS_PORTS = {"harbix": 1080, "harbix-nothreads": 1080, "harbix-base": 1080, "dante": 1081, "microsocks": 1082}
# The targets that serve from a cache, and only the cache scenario: Harbix with its disk cache,
# squid from its memory cache and from its disk cache.
CACHE_TARGETS = ["harbix-cache", "squid-mem", "squid-disk"]
CACHE_CLIENTS = (16, 64)
HTTP_OBJECTS = {"1k": 1024, "1m": 1 << 20}
HTTP_CLIENTS = (1, 16, 64)
SOCKS_TARGETS = ["dante", "microsocks"]  # SOCKS servers only: the SOCKS scenario alone
DNS_PORTS = {"harbix": 5353, "dnsmasq": 5354}
DNS_UPSTREAM = "127.0.0.2"  # a dnsmasq answering every name under example.test, on port 53
DNS_TARGETS = ["dnsmasq"]  # DNS servers only: the DNS scenario alone
# Queries in flight at once: within the 48 requests Harbix forwards at a time.
DNS_IN_FLIGHT = 40
DNS_QUERY_NAMES = 1000
TARGETS = (["direct", "harbix", "harbix-nothreads", "harbix-base", "squid", "tinyproxy"] + CACHE_TARGETS + SOCKS_TARGETS
           + DNS_TARGETS + FTP_TARGETS)
PEERS = ["squid", "tinyproxy"]
SOCKS_PEERS = SOCKS_TARGETS
GIB = 1 << 30
MANAGER = r"HKLM\Software\Quillbay\Harbix\Manager"
STEP_TIMEOUT = 300  # seconds any one measurement may take


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def process_tree(pid):
    """The process and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            pass
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """CPU time of a process and its descendants, those still running and those it has reaped
    (ftp-proxy forks a process per session, which is gone once the session is over)."""
    total = cpu_seconds(process_tree(pid))
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")  # cutime, cstime
    except (OSError, IndexError):
        pass
    return total


class Target:
    """One proxy (or none) to measure, started fresh for each round."""

    def __init__(self, name, build, workdir, base_build=None):
        self.name = name
        # "harbix-base" is another build of Harbix (an earlier version, say), for a before and
        # after in one run.
        self.build = base_build if name == "harbix-base" else build
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o777)  # squid and tinyproxy drop to an unprivileged user
        self.process = None

    @property
    def port(self):
        return PORTS.get(self.name, 0)

    @property
    def http_port(self):
        return HTTP_PORTS.get(self.name, 0)

    @property
    def socks_port(self):
        return SOCKS_PORTS.get(self.name, 0)

    def start(self):
        if self.name == "direct":
            return
        if self.name.startswith("harbix"):
            self.start_harbix(use_threads=0 if self.name == "harbix-nothreads" else 1, cache=self.name == "harbix-cache")
        elif self.name.startswith("squid"):
            self.start_squid()
        elif self.name == "tinyproxy":
            self.start_tinyproxy()
        elif self.name == "dante":
            self.start_dante()
        elif self.name == "microsocks":
            self.process = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(self.socks_port)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.name == "ftp-proxy":
            self.start_ftp_proxy()
        elif self.name == "dnsmasq":
            # The same forwarding as Harbix's: every query goes upstream (no cache); localhost
            # comes from the hosts file.
            self.process = subprocess.Popen(
                ["dnsmasq", "--no-daemon", "--no-resolv", "--bind-interfaces", "--user=root", "--listen-address=127.0.0.1",
                 f"--port={DNS_PORTS['dnsmasq']}", f"--server={DNS_UPSTREAM}", "--cache-size=0", "--dns-forward-max=1000"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in {self.port, self.http_port, self.socks_port, FTP_PORTS.get(self.name, 0)} - {0}:
            if not wait_port(port):
                raise RuntimeError(f"{self.name} did not start")

    def start_harbix(self, use_threads, cache=False):
        home = os.path.join(self.dir, "home")
        shutil.rmtree(home, ignore_errors=True)
        env = dict(os.environ, HARBIX_HOME=home)
        reg = os.path.join(self.build, "tools", "harbix-reg")

        def put(key, name, kind, data):
            subprocess.run([reg, "set", f"{MANAGER}\\{key}", name, kind, str(data)], env=env, check=True)

        for key in ["PNA", "TNET"]:
            put(key, "Run Service", "dword", 0)
        put("FTP", "Run Service", "dword", 1)
        # The DNS proxy forwards what it does not answer itself to the upstream of the DNS scenario.
        put("DNS", "Run Service", "dword", 1)
        put("DNS", "Bind IP", "dword", int.from_bytes(socket.inet_aton("127.0.0.1"), "little"))
        put("DNS", "Bind Port", "binary", DNS_PORTS["harbix"].to_bytes(2, "little").hex())
        put("DNS", "DNS Server", "dword", int.from_bytes(socket.inet_aton(DNS_UPSTREAM), "little"))
        for key, port in (("HTTPS", self.port), ("HTTP", self.http_port), ("SOCKS", self.socks_port),
                          ("FTP", FTP_PORTS["harbix"])):
            put(key, "Bind Port", "binary", port.to_bytes(2, "little").hex())
            put(key, "Use Threads", "dword", use_threads)
            put(key, "LOG Activity", "dword", 0)
        # Forwarding is measured without the cache (as squid's is); the cache target has one
        # large enough for every object.
        put("HTTP", "No Cache", "dword", 0 if cache else 1)
        put("HTTP", "Cache Size", "dword", 4 * 1024 * 1024)
        # The normal priority class, as the peers run: the engine's default class is idle.
        put("General", "Process Priority", "dword", 32)
        self.process = subprocess.Popen([os.path.join(self.build, "engine", "harbixen")], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_squid(self):
        conf = os.path.join(self.dir, "squid.conf")
        caching = {
            "squid": "cache deny all\ncache_mem 8 MB\n",
            "squid-mem": "cache_mem 2048 MB\nmaximum_object_size_in_memory 1100 KB\nmemory_cache_mode always\n",
            "squid-disk": (f"cache_mem 0 MB\nmaximum_object_size_in_memory 0 KB\nmemory_cache_mode disk\n"
                           f"cache_dir ufs {self.dir}/spool 2048 16 256\nmaximum_object_size 1100 KB\n"),
        }[self.name]
        if self.name == "squid-disk":
            subprocess.run(["squid", "-N", "-z", "-f", self.write_squid_conf(conf, caching)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        self.process = subprocess.Popen(["squid", "-N", "-f", self.write_squid_conf(conf, caching)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def write_squid_conf(self, conf, caching):
        with open(conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{HTTP_PORTS[self.name]}
http_access allow all
{caching}
access_log none
cache_store_log none
cache_log {self.dir}/cache.log
pid_filename {self.dir}/squid.pid
coredump_dir {self.dir}
visible_hostname harbix-bench
dns_nameservers 127.0.0.1
max_filedescriptors 65536
shutdown_lifetime 1 seconds
""")
        return conf

    def start_tinyproxy(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"""User nobody
Group nogroup
Port {self.port}
Listen 127.0.0.1
Timeout 600
MaxClients 4000
LogLevel Critical
PidFile "{self.dir}/tinyproxy.pid"
LogFile "{self.dir}/tinyproxy.log"
Allow 127.0.0.1
DisableViaHeader Yes
""")
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def start_dante(self):
        conf = os.path.join(self.dir, "danted.conf")
        if os.path.exists(os.path.join(self.dir, "danted.pid")):
            os.remove(os.path.join(self.dir, "danted.pid"))
        with open(conf, "w") as f:
            f.write(f"""logoutput: {self.dir}/danted.log
internal: 127.0.0.1 port = {self.socks_port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }}
""")
        self.process = subprocess.Popen(["danted", "-f", conf, "-p", os.path.join(self.dir, "danted.pid")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_ftp_proxy(self):
        conf = os.path.join(self.dir, "ftp-proxy.conf")
        with open(conf, "w") as f:
            f.write(f"""[-Global-]
ServerType standalone
Listen 127.0.0.1
Port {FTP_PORTS[self.name]}
AllowMagicUser yes
DestinationAddress 127.0.0.1
DestinationPort {FTP_SERVER_PORT}
DestinationTransferMode client
PidFile {self.dir}/ftp-proxy.pid
User nobody
Group nogroup
""")
        self.process = subprocess.Popen(["ftp-proxy", "-n", "-d", "-f", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def pids(self):
        return process_tree(self.process.pid) if self.process else []

    def stop(self):
        if not self.process:
            return
        # dante's children may outlive their parent for a moment, holding the port the next
        # round wants: whatever of the tree is left once the parent has ended is killed.
        tree = self.pids()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            for pid in self.pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.process.wait()
        for pid in tree[1:]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process = None


class Bench:
    def __init__(self, build, rounds, rate_seconds, throughput_seconds, tunnels, scenarios):
        self.tool = os.path.join(build, "bench", "harbix-bench")
        self.scenarios = scenarios
        self.rate_seconds = rate_seconds
        self.throughput_seconds = throughput_seconds
        self.tunnels = tunnels
        self.dns_files = {}  # the DNS scenario's query files, by kind
        self.raw = []  # every measurement

    def run_tool(self, *args):
        out = subprocess.run([self.tool, *map(str, args)], capture_output=True, text=True, timeout=STEP_TIMEOUT)
        if out.returncode != 0:
            raise RuntimeError(f"harbix-bench {' '.join(map(str, args))}: {out.stderr.strip()}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def measure(self, round_no, target):
        results = {}
        if target.name in CACHE_TARGETS:
            if "cache" in self.scenarios:
                self.measure_cache(target, results)
        elif target.name in SOCKS_TARGETS:
            if "socks" in self.scenarios:
                self.measure_tunnel(target, results, socks=True)
        elif target.name in FTP_TARGETS:
            if "ftp" in self.scenarios:
                self.measure_ftp(target, results)
        elif target.name in DNS_TARGETS:
            if "dns" in self.scenarios:
                self.measure_dns(target, results)
        else:
            # An earlier Harbix may have no SOCKS proxy to measure; the HTTP proxies have none.
            if "socks" in self.scenarios and target.name != "harbix-base" and (target.socks_port or target.name == "direct"):
                self.measure_tunnel(target, results, socks=True)
            if "ftp" in self.scenarios and target.name in ("direct", "harbix", "harbix-nothreads"):
                self.measure_ftp(target, results)
            if "dns" in self.scenarios and target.name in ("direct", "harbix"):
                self.measure_dns(target, results)
            if "tunnel" in self.scenarios:
                self.measure_tunnel(target, results)
            if "http" in self.scenarios:
                self.measure_http(target, results)
        for scenario, figure in results.items():
            self.raw.append({"round": round_no, "target": target.name, "scenario": scenario, **figure})
        return results

    def measure_http(self, target, results):
        """Forward-proxy requests, a new connection each, to nginx."""
        if target.name == "harbix-base":
            return  # an earlier Harbix may have no HTTP proxy to measure
        proxy = ["--proxy", target.http_port] if target.http_port else []
        for name in HTTP_OBJECTS:
            for clients in HTTP_CLIENTS:
                figure = self.run_tool("http", "--target", ORIGIN_PORT, "--path", f"/{name}.bin", *proxy,
                                       "--concurrency", clients, "--seconds", self.rate_seconds)
                if figure["failed"]:
                    raise RuntimeError(f"{target.name}: {figure['failed']} HTTP requests for {name} failed")
                results[f"http_{name}_{clients}"] = figure

    def measure_cache(self, target, results):
        """Requests for objects the proxy has in its cache: each is fetched once first."""
        for name in HTTP_OBJECTS:
            for _ in range(3):  # squid may want to see an object twice before it keeps it
                self.run_tool("http", "--target", ORIGIN_PORT, "--path", f"/{name}.bin", "--proxy", target.http_port,
                              "--concurrency", 1, "--seconds", 10, "--max", 1)
            time.sleep(0.5)
            for clients in CACHE_CLIENTS:
                figure = self.run_tool("http", "--target", ORIGIN_PORT, "--path", f"/{name}.bin", "--proxy", target.http_port,
                                       "--concurrency", clients, "--seconds", self.rate_seconds)
                if figure["failed"]:
                    raise RuntimeError(f"{target.name}: {figure['failed']} cached requests for {name} failed")
                results[f"cache_{name}_{clients}"] = figure

    def measure_dns(self, target, results):
        """dnsperf with DNS_IN_FLIGHT queries outstanding: forwarded (AAAA, which Harbix hands
        upstream) and answered locally (localhost, which "direct" has no one to ask for)."""
        port = DNS_PORTS.get(target.name)
        server = ["-s", "127.0.0.1", "-p", str(port)] if port else ["-s", DNS_UPSTREAM, "-p", "53"]
        kinds = [("dns_forwarded", self.dns_files["forwarded"])] + ([("dns_local", self.dns_files["local"])] if port else [])
        for scenario, queries in kinds:
            out = subprocess.run(["dnsperf", *server, "-d", queries, "-l", str(self.rate_seconds), "-q", str(DNS_IN_FLIGHT),
                                  "-v"], capture_output=True, text=True, timeout=STEP_TIMEOUT).stdout
            latencies = sorted(float(line.split()[-1]) for line in out.splitlines() if line.startswith("> "))
            qps = re.search(r"Queries per second:\s+([\d.]+)", out)
            lost = re.search(r"Queries lost:\s+(\d+)", out)
            if not latencies or not qps:
                raise RuntimeError(f"{target.name}: dnsperf gave no figures for {scenario}")
            results[scenario] = {"per_second": float(qps.group(1)), "lost": int(lost.group(1)) if lost else None,
                                 "p50_ms": latencies[len(latencies) // 2] * 1e3,
                                 "p99_ms": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] * 1e3}

    def measure_ftp(self, target, results):
        """A 1 GiB passive download with curl (PASV, as the proxies take it), bytes dropped."""
        port = FTP_PORTS.get(target.name)
        user = f"anonymous%40127.0.0.1%3A{FTP_SERVER_PORT}" if port else "anonymous"
        url = f"ftp://{user}:bench@127.0.0.1:{port or FTP_SERVER_PORT}/big.bin"
        root = target.process.pid if target.process else None
        cpu_before = tree_cpu_seconds(root) if root else 0
        started = time.monotonic()
        out = subprocess.run(["curl", "-sS", "--fail", "--disable-epsv", "-x", "", "-o", "/dev/null", "-w", "%{size_download}",
                              url], capture_output=True, text=True, timeout=STEP_TIMEOUT)
        seconds = time.monotonic() - started
        if out.returncode != 0 or int(out.stdout or 0) != FTP_FILE_MIB << 20:
            raise RuntimeError(f"{target.name}: the FTP download failed: {out.stderr.strip()} ({out.stdout} bytes)")
        results["ftp_download"] = {"bytes": FTP_FILE_MIB << 20, "seconds": seconds,
                                   "mb_per_s": (FTP_FILE_MIB << 20) / seconds / 1e6,
                                   "proxy_cpu_s_per_gib": None}
        if root:
            # A process per session is counted once its parent has reaped it.
            deadline = time.monotonic() + 5
            while len(process_tree(root)) > 1 and target.name in FTP_TARGETS and time.monotonic() < deadline:
                time.sleep(0.05)
            results["ftp_download"]["proxy_cpu_s_per_gib"] = (tree_cpu_seconds(root) - cpu_before) / (FTP_FILE_MIB / 1024)

    def measure_tunnel(self, target, results, socks=False):
        """CONNECT tunnels, or with socks SOCKS 5 connections (figures named socks_...)."""
        port = target.socks_port if socks else target.port
        proxy = ["--proxy", port, "--via", "socks5" if socks else "connect"] if port else []
        prefix = "socks_" if socks else ""
        # Memory first, on the freshly started proxy: what earlier scenarios left allocated (or
        # freed) would blur the difference the idle tunnels make.
        if port:
            results[prefix + "idle"] = self.run_tool("idle", "--target", SOURCE_PORT, *proxy, "--tunnels", self.tunnels,
                                                     "--pids", ",".join(map(str, target.pids())))
        # The whole tree, reaped children included: dante's processes come and go with the load.
        root = target.process.pid if target.process else None
        for streams in (1, 16):
            cpu_before = tree_cpu_seconds(root) if root else 0
            figure = self.run_tool("throughput", "--target", SOURCE_PORT, *proxy, "--streams", streams,
                                   "--seconds", self.throughput_seconds)
            if figure["failed"]:
                raise RuntimeError(f"{target.name}: a throughput stream with {streams} streams broke")
            figure["proxy_cpu_s_per_gib"] = (tree_cpu_seconds(root) - cpu_before) / (figure["bytes"] / GIB) if root else None
            results[f"{prefix}throughput_{streams}"] = figure
        # The load tool may be what bounds the rate; the proxy's CPU time per connection is what
        # the proxy itself costs.
        cpu_before = tree_cpu_seconds(root) if root else 0
        figure = self.run_tool("rate", "--target", SOURCE_PORT, *proxy, "--concurrency", 64,
                               "--seconds", self.rate_seconds, "--max", 500000)
        figure["proxy_cpu_us_per_conn"] = ((tree_cpu_seconds(root) - cpu_before) / figure["connections"] * 1e6
                                           if root and figure["connections"] else None)
        results[prefix + "rate"] = figure


METRICS = [
    # name, scenario, field, unit, higher is better
    ("Throughput, 1 tunnel", "throughput_1", "mb_per_s", "MB/s", True),
    ("Throughput, 16 tunnels", "throughput_16", "mb_per_s", "MB/s", True),
    ("Proxy CPU, 1 tunnel", "throughput_1", "proxy_cpu_s_per_gib", "s/GiB", False),
    ("Proxy CPU, 16 tunnels", "throughput_16", "proxy_cpu_s_per_gib", "s/GiB", False),
    ("Tunnel rate, 64 clients", "rate", "per_second", "1/s", True),
    ("Proxy CPU per tunnel", "rate", "proxy_cpu_us_per_conn", "us", False),
    ("Set-up latency p50", "rate", "p50_ms", "ms", False),
    ("Set-up latency p99", "rate", "p99_ms", "ms", False),
    ("Memory per idle tunnel", "idle", "kib_per_tunnel", "KiB", False),
    ("SOCKS 5 throughput, 1 stream", "socks_throughput_1", "mb_per_s", "MB/s", True),
    ("SOCKS 5 throughput, 16 streams", "socks_throughput_16", "mb_per_s", "MB/s", True),
    ("SOCKS proxy CPU, 1 stream", "socks_throughput_1", "proxy_cpu_s_per_gib", "s/GiB", False),
    ("SOCKS proxy CPU, 16 streams", "socks_throughput_16", "proxy_cpu_s_per_gib", "s/GiB", False),
    ("SOCKS 5 rate, 64 clients", "socks_rate", "per_second", "1/s", True),
    ("SOCKS proxy CPU per connection", "socks_rate", "proxy_cpu_us_per_conn", "us", False),
    ("SOCKS set-up latency p50", "socks_rate", "p50_ms", "ms", False),
    ("SOCKS set-up latency p99", "socks_rate", "p99_ms", "ms", False),
    ("Memory per idle SOCKS connection", "socks_idle", "kib_per_tunnel", "KiB", False),
    ("DNS forwarded, queries", "dns_forwarded", "per_second", "1/s", True),
    ("DNS forwarded, latency p99", "dns_forwarded", "p99_ms", "ms", False),
    ("DNS forwarded, lost", "dns_forwarded", "lost", "", False),
    ("DNS local answers, queries", "dns_local", "per_second", "1/s", True),
    ("DNS local answers, latency p99", "dns_local", "p99_ms", "ms", False),
    ("FTP download 1 GiB, passive", "ftp_download", "mb_per_s", "MB/s", True),
    ("Proxy CPU, FTP download", "ftp_download", "proxy_cpu_s_per_gib", "s/GiB", False),
] + [(f"HTTP {name.upper()}iB, {clients} client{'s' if clients > 1 else ''} {label}", f"http_{name}_{clients}", field, unit, higher)
     for name in HTTP_OBJECTS for clients in HTTP_CLIENTS
     for label, field, unit, higher in (("rate", "per_second", "1/s", True), ("p50", "p50_ms", "ms", False),
                                        ("p99", "p99_ms", "ms", False))] + [
    (f"Cache hit {name.upper()}iB, {clients} clients {label}", f"cache_{name}_{clients}", field, unit, higher)
    for name in HTTP_OBJECTS for clients in CACHE_CLIENTS
    for label, field, unit, higher in (("rate", "per_second", "1/s", True), ("p99", "p99_ms", "ms", False))]


def medians(raw):
    table = {}
    for name, scenario, field, _, _ in METRICS:
        for target in TARGETS:
            values = [r[field] for r in raw if r["target"] == target and r["scenario"] == scenario
                      and r.get(field) is not None]
            table[(name, target)] = statistics.median(values) if values else None
    return table


def render(table, cores, rounds, targets):
    def fmt(value):
        if value is None:
            return "-"
        return f"{value:.0f}" if abs(value) >= 100 else f"{value:.2f}"

    lines = [f"Harbix benchmark: {cores} cores, {rounds} rounds, medians "
             f"(ratios: Harbix with a thread per session against the best peer and against direct; for cache hits, "
             f"Harbix with its cache against squid with its; for SOCKS, against dante and microsocks)", ""]
    header = f"{'metric':<34}{'unit':<7}" + "".join(f"{t:>17}" for t in targets) + f"{'H/best peer':>13}{'H/direct':>10}"
    lines.append(header)
    lines.append("-" * len(header))
    for name, scenario, _, unit, higher in METRICS:
        if all(table[(name, t)] is None for t in targets):
            continue  # a scenario that did not run
        row = f"{name:<34}{unit:<7}" + "".join(f"{fmt(table[(name, t)]):>17}" for t in targets)
        cached = scenario.startswith("cache_")
        mine = table[(name, "harbix-cache" if cached else "harbix")]
        if cached:
            peer_names = ["squid-mem", "squid-disk"]
        elif scenario.startswith("socks_"):
            peer_names = SOCKS_PEERS
        elif scenario.startswith("ftp"):
            peer_names = FTP_TARGETS
        elif scenario.startswith("dns_"):
            peer_names = DNS_TARGETS
        else:
            peer_names = PEERS
        peers = [table[(name, p)] for p in peer_names if (name, p) in table and table[(name, p)] is not None]
        best = (max(peers) if higher else min(peers)) if peers else None
        # Ratios read "bigger is better" for rates and "smaller is better" for costs.
        row += f"{fmt(mine / best) if mine is not None and best else '-':>13}"
        direct = table[(name, "direct")]
        row += f"{fmt(mine / direct) if mine is not None and direct else '-':>10}"
        lines.append(row)
    return "\n".join(lines)


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cached_file_memory(build, workdir, mib):
    """A file of mib MiB fetched once through Harbix (so its cache keeps it), then fetched again
    by a client that takes 10 MB/s, with the engine's resident memory sampled all along."""
    root = os.path.join(workdir, "origin")
    path = os.path.join(root, "large.bin")
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)
    target = Target("harbix-cache", build, workdir)
    target.start()
    try:
        request = (f"GET http://127.0.0.1:{ORIGIN_PORT}/large.bin HTTP/1.1\r\nHost: 127.0.0.1:{ORIGIN_PORT}\r\n"
                   "Connection: close\r\n\r\n").encode()

        def fetch(rate):
            with socket.create_connection(("127.0.0.1", target.http_port), timeout=60) as sock:
                sock.sendall(request)
                received, start, peak = 0, time.monotonic(), 0
                while data := sock.recv(1 << 16):
                    received += len(data)
                    if rate:
                        peak = max(peak, resident_kib(target.process.pid))
                        time.sleep(max(0.0, start + received / rate - time.monotonic()))
                return received, time.monotonic() - start, peak

        fetch(0)  # stored
        time.sleep(1)
        start_kib = resident_kib(target.process.pid)
        received, seconds, peak_kib = fetch(10e6)
        return {"bytes": received, "seconds": seconds, "rss_start_kib": start_kib, "rss_peak_kib": peak_kib}
    finally:
        target.stop()
        os.remove(path)


def start_ftp_server(workdir):
    """vsftpd on 127.0.0.1:FTP_SERVER_PORT, anonymous, with the file of the FTP scenario (sparse:
    every target reads the same pages, and making it costs nothing)."""
    root = os.path.join(workdir, "ftp")
    os.makedirs(root)
    path = os.path.join(root, "big.bin")
    with open(path, "wb") as f:
        f.truncate(FTP_FILE_MIB << 20)
    # Read once, so that its pages are in the page cache before anyone downloads it: otherwise
    # the first target measured pays for filling them, and looks slower than it is.
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass
    conf = os.path.join(workdir, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"""listen=YES
listen_address=127.0.0.1
listen_port={FTP_SERVER_PORT}
background=NO
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
anon_root={root}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
max_per_ip=0
max_clients=0
""")
    process = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(FTP_SERVER_PORT):
        raise RuntimeError("vsftpd did not start")
    return process


def write_dns_queries(workdir):
    """The query files of the DNS scenario, by kind."""
    forwarded = os.path.join(workdir, "dns-forwarded.txt")
    with open(forwarded, "w") as f:
        f.writelines(f"host{n}.example.test AAAA\n" for n in range(DNS_QUERY_NAMES))
    local = os.path.join(workdir, "dns-local.txt")
    with open(local, "w") as f:
        f.write("localhost A\n")
    return {"forwarded": forwarded, "local": local}


def start_dns_upstream():
    """dnsmasq on DNS_UPSTREAM:53, answering every name under example.test itself."""
    process = subprocess.Popen(
        ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root",
         f"--listen-address={DNS_UPSTREAM}", "--port=53", "--address=/example.test/192.0.2.1",
         "--address=/example.test/2001:db8::1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # UDP: nothing to connect to; dnsmasq binds at once
    return process


def dns_target_line(table):
    """The DNS proxy's target: forwarded queries per second at least those of dnsmasq."""
    mine = table[("DNS forwarded, queries", "harbix")]
    peer = table[("DNS forwarded, queries", "dnsmasq")]
    if not mine or not peer:
        return "DNS target (forwarded qps >= 1.0 x dnsmasq's): not measured"
    ratio = mine / peer
    return (f"DNS target (forwarded qps >= 1.0 x dnsmasq's): {mine:.0f} against {peer:.0f}, ratio {ratio:.2f}, "
            f"{'met' if ratio >= 1.0 else 'NOT MET'}")


def start_origin(workdir):
    """nginx on 127.0.0.1:ORIGIN_PORT with the objects of the HTTP scenarios."""
    root = os.path.join(workdir, "origin")
    os.makedirs(root)
    for name, size in HTTP_OBJECTS.items():
        with open(os.path.join(root, f"{name}.bin"), "wb") as f:
            f.write(os.urandom(size))
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; user root; worker_rlimit_nofile 65536;
pid {workdir}/nginx.pid; error_log stderr crit;
events {{ worker_connections 16384; }}
http {{ access_log off; client_body_temp_path {workdir}/body; proxy_temp_path {workdir}/proxy;
  fastcgi_temp_path {workdir}/fastcgi; uwsgi_temp_path {workdir}/uwsgi; scgi_temp_path {workdir}/scgi;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{ORIGIN_PORT} backlog=4096; root {root}; }} }}
""")
    process = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(ORIGIN_PORT):
        raise RuntimeError("nginx did not start")
    return process


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rate-seconds", type=int, default=3)
    parser.add_argument("--throughput-seconds", type=int, default=3)
    parser.add_argument("--pull-mib", type=int, default=1024, help="file source benchmark size; 0 skips it")
    parser.add_argument("--scenarios", default="tunnel,http,cache,socks,dns", help="any of tunnel, http, cache, socks, dns, ftp")
    parser.add_argument("--cached-mib", type=int, default=1024, help="cached-file memory benchmark size; 0 skips it")
    parser.add_argument("--tunnels", type=int, default=1000)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out"))
    parser.add_argument("--targets", default=",".join(t for t in TARGETS if t != "harbix-base" and t not in FTP_TARGETS),
                        help="the FTP peers join when the FTP scenario runs")
    parser.add_argument("--base-build", help="a build directory of another Harbix, measured as harbix-base")
    args = parser.parse_args()
    if args.rounds < 5:
        print("note: fewer than 5 rounds; medians are less steady", file=sys.stderr)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The rate scenarios leave tens of thousands of connections in TIME_WAIT, and a proxy that
    # binds its outgoing sockets (dante) can run out of ports in the next round: this private
    # namespace gets the ports above those the servers listen on, and its closed connections' ports are reused.
    # Nor may one target's TIME_WAIT connections slow the next: a rate run of the load tool alone
    # leaves some 70,000 of them towards the source, so that whoever runs next searches for a free
    # port in every connect (a proxy measured after "direct" lost a third of its rate, and the
    # order of the targets, not the targets, decided). A small table lets them go at once.
    for setting in ("net.ipv4.ip_local_port_range=10000 65535", "net.ipv4.tcp_tw_reuse=1",
                    "net.ipv4.tcp_max_tw_buckets=4096"):
        subprocess.run(["sysctl", "-q", "-w", setting], check=True)
    workdir = tempfile.mkdtemp(prefix="harbix-bench-")
    os.chmod(workdir, 0o755)
    source = subprocess.Popen([os.path.join(args.build, "bench", "harbix-bench"), "serve", "--port", str(SOURCE_PORT)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    source.stdout.readline()
    scenarios = args.scenarios.split(",")
    bench = Bench(args.build, args.rounds, args.rate_seconds, args.throughput_seconds, args.tunnels, scenarios)
    origin = start_origin(workdir) if "http" in scenarios or "cache" in scenarios else None
    ftp_server = start_ftp_server(workdir) if "ftp" in scenarios else None
    dns_upstream = None
    if "dns" in scenarios:
        bench.dns_files = write_dns_queries(workdir)
        dns_upstream = start_dns_upstream()
    chosen = [t for t in TARGETS if t in args.targets.split(",") or ("ftp" in scenarios and t in FTP_TARGETS)]
    if args.base_build:
        chosen = sorted(set(chosen) | {"harbix-base"}, key=TARGETS.index)
    started = time.monotonic()
    try:
        for round_no in range(1, args.rounds + 1):
            # Each round walks the targets in another order, so slow drifts do not favour one.
            order = chosen[round_no % len(chosen):] + chosen[:round_no % len(chosen)]
            for name in order:
                target = Target(name, args.build, workdir, args.base_build)
                target.start()
                try:
                    bench.measure(round_no, target)
                finally:
                    target.stop()
                print(f"round {round_no}/{args.rounds}: {name} done ({time.monotonic() - started:.0f} s)",
                      file=sys.stderr, flush=True)
        # While the origin still serves: the large file is fetched through it.
        cached = None
        if args.cached_mib and "cache" in scenarios:
            cached = cached_file_memory(args.build, workdir, args.cached_mib)
    finally:
        source.terminate()
        source.wait()
        for server in (origin, ftp_server, dns_upstream):
            if server:
                server.terminate()
                server.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    cores = os.cpu_count()
    table = medians(bench.raw)
    text = render(table, cores, args.rounds, chosen)
    pull = None
    if args.pull_mib:
        # The file source: a large file to a slow reader; the sender's memory must stay flat.
        out = subprocess.run([os.path.join(args.build, "bench", "harbix-pull-bench"), "--mib", str(args.pull_mib),
                              "--rate-mb", "10"], capture_output=True, text=True, timeout=args.pull_mib + 120)
        pull = json.loads(out.stdout.strip().splitlines()[-1])
        text += (f"\n\nFile source, {args.pull_mib} MiB to a reader taking 10 MB/s: {pull['seconds']:.0f} s, "
                 f"resident memory {pull['rss_start_kib'] / 1024:.1f} MiB at the start, "
                 f"{pull['rss_peak_kib'] / 1024:.1f} MiB at the peak, every byte intact: {pull['intact']}")
    if cached:
        text += (f"\nCached file, {args.cached_mib} MiB from Harbix's cache to a reader taking 10 MB/s: "
                 f"{cached['seconds']:.0f} s, {cached['bytes']} bytes, engine resident memory "
                 f"{cached['rss_start_kib'] / 1024:.1f} MiB at the start, {cached['rss_peak_kib'] / 1024:.1f} MiB at the peak")
    if "dns" in scenarios:
        text += "\n\n" + dns_target_line(table)
    print(text)
    os.makedirs(args.out, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(args.out, f"tunnel-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"cores": cores, "rounds": args.rounds, "seconds": time.monotonic() - started,
                   "medians": {f"{m}|{t}": v for (m, t), v in table.items()}, "raw": bench.raw,
                   "pull_source": pull, "cached_file": cached}, f, indent=1)
    print(f"\nraw figures: {path}")


if __name__ == "__main__":
    main()
