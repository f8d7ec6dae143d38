#!/usr/bin/env python3
"""Benchmarks of the ldap module, each against a reference measured in the same run.

    .venv/bin/python bench/run.py [--rounds 5] [--entries 20000] [--ops 5000]
                                  [--inflight 1000] [--threads T] [--stream-entries 200000]
                                  [--awaited 2000] [--batches 10] [--changes 1000]
                                  [--output DIR] [--quick]

One throwaway slapd on loopback holds the generated people under ou=Bench (loaded with slapadd
before it starts, so loading is not timed).  Each round runs every workload once; within a
workload the compared commands take turns going first.  The table shows medians over the
rounds and the ratio of our median to the reference's:

  1. search_s of every entry under ou=Bench        / ldapsearch -LLL of the same, to /dev/null
  2. sequential base-scope search_s, one entry each / the same requests, prepared bytes, raw socket
  3. T threads on T connections, each running 2     / 2's single-thread rate
  4. searches all sent, then collected by msgid     / the same number of sequential search_s
  5. peak memory growth of 1                        / the size of the raw answer on the wire
  6. client CPU per entry of 1                      / ldapsearch's CPU per entry
  7. 1 over ldaps                                   / ldapsearch -H ldaps:// of the same
  8. 1 over ldaps                                   / 1 in clear, the same run
  9. 2 over ldaps                                   / 2 in clear, the same run
 10. search_iter of every entry under ou=Bench      / 1 (search_s), the same rounds: wall time,
                                                      and peak memory growth as in 5
 11. search_iter of the --stream-entries people     / 10's search_iter, rounds of their own:
     of a second server                               time per entry, and peak resident size
 12. 4's searches gathered on one ldap.aio           / 4's search + result, the same rounds
     connection (asyncio.gather)                        (target 0.95)
 13. one task awaiting --awaited sequential base     / as many sequential search_s
     searches on an ldap.aio connection
 14. the largest gap between the ticks of a task     / the budget of 2 ms (the same ticker on
     sleeping 1 ms at a time, while --batches           the idle loop is shown beside it)
     rounds of 4's searches run gathered, less the
     largest gap while as many trivial coroutines
     are gathered the same way (asyncio's own share)
 15. ldap.testing.Server(...).start() with 100       / the budget of 0.5 s
     entries: configuration, slapadd, slapd answering
 16. ldap.filter.build and ldap.dn.parse, typical   / the budget of 500,000 calls/s each
     inputs, calls per second (the slower of the two)
 17. ldap.ldif.read of a slapcat file of             / 100,000 records per second; peak memory
     --ldif-entries people (200,000)                    growth over the file's size, ≤ 0.05×
 18. search_s of every entry under ou=Bench with     / the same search_s without entry=, the
     entry=ldap.Entry                                  same rounds, taking turns
 19. 1 over StartTLS                                / ldapsearch -ZZ of the same
 20. 100 connect + simple bind + unbind over ldaps  / the same by Python's ssl on a socket,
                                                      one SSLContext made once, requests
                                                      encoded by hand
 21. add_s of one entry with a --large-value byte   / ldapmodify -a of the same entry (its LDIF,
     value (64 MiB), deleted between rounds            value base64, written before the rounds);
                                                       peak memory growth over the value, ≤ 1.25×
 22. the largest gap between the ticks of a thread   / the budget of 20 ms
     sleeping 1 ms at a time while another starts
     search with a --large-filter byte filter (16 MiB)
 23. search_iter(page_size=1000) of 11's server      / 11's unpaged search_iter, the same rounds:
                                                      wall time, and peak memory growth over
                                                      two pages' size on the wire
 24. 12's searches on an anonymous connection, the  / 12's searches without the window, on a
     window at its default (slapd's default limit     bound connection (whose limit the server
     of 100 waiting requests)                         raises past --inflight)
 25. 16 threads sharing ConnectionPool(size=4), a    / 4 threads on 4 connections of their own,
     loan per base search                              as many searches in all (2's loop each)
 26. 2's sequential base search_s with the "ldap"   / the same with logging left alone (its
     logger at INFO, to /dev/null (no DEBUG record)    loggers disabled), taking turns
 27. 1 with a server-side sort control, over 1     / ldapsearch -E sss= over plain ldapsearch:
     without it (what sorting adds to ours)            what sorting adds to the reference
 28. sync_iter of every entry under ou=Bench, a     / search_iter of the same entries on the
     refresh from no cookie, on a server with          same server, the same rounds: wall time,
     the syncprov overlay                              and peak memory growth as in 10
 29. a persisting sync_iter on one thread, another  / the budget of 50 ms, median and 95th
     connection making --changes modifies one          percentile
     after the other: from each modify_s's return
     to its event at the iterator

Row 17 needs no server while it runs: a third slapd is loaded, slapcat writes its file and the
server is stopped before the rounds. `--only 17` runs that row alone; `--only` with other rows
runs the rounds of the workloads those rows need, and skips the diagnostics.

Rows 12 to 14 run on the standard event loop; where uvloop imports, 12 and 13 also run once on
it, for the notes.

The server listens on ldap and ldaps (a throwaway authority's certificate, made with openssl);
our TLS runs trust that authority and verify the server's certificate, as ldapsearch does.
Row 11's server is started (its people loaded with slapadd, not timed) once the other rows are
done, and stopped after its rounds, so its load touches no other row. Rows 28 and 29 have a
server of their own in the same way, with row 1's people and the syncprov overlay: row 29's
modifies change its entries, and the overlay's work on every write stays off the other rows.

Every measurement of ours runs in a process of its own (bench/worker.py), so memory and CPU are
its own and a crash or hang in the module fails one row, not the run.  Peak memory is that
process's resident high-water mark (VmHWM) just before and just after the search.  A few one-off
diagnostic runs (the search streamed and dropped, with tracemalloc, without the garbage
collector; raw-socket clients in parallel and pipelined) go into the notes of results.md to show
where time and memory go and what ceiling the server sets.  The server is stopped
whatever happens.  The table is printed and, unless --quick is given without --output, written to
results.md (and results.png where matplotlib is installed).  Exit status 1 means a row failed to
measure; a missed target is reported in the table, not in the status.
"""

import argparse
import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
for path in (ROOT, BENCH):
    if path not in sys.path:
        sys.path.insert(0, path)

import report  # noqa: E402
from tests.support.slapd import (  # noqa: E402
    BASE_LDIF, DEFAULT_SUFFIX, Slapd, find_tool, generate_people_ldif)

BASE = "ou=Bench," + DEFAULT_SUFFIX
WORKER = os.path.join(BENCH, "worker.py")
LEAD = os.path.join(ROOT, "build", "lead")
LATENCY_BUDGET = 0.002          # row 14: what our searches add to the loop's largest gap
GATHER_TARGET = 0.95            # row 12: of row 4's blocking pipelined rate
PAGE_SIZE = 1000                # row 23: search_iter's pages
SERVER_START_BUDGET = 0.5       # row 15: a throwaway server per test module
SERVER_START_ENTRIES = 100
TEXT_TOOLS_RATE = 500_000       # row 16: calls per second of ldap.filter.build, ldap.dn.parse
LDIF_READ_TARGET = 100_000      # row 17: records per second
LDIF_MEMORY_SHARE = 0.05        # row 17: peak memory growth over the file's size
LARGE_ADD_TARGET = 0.85         # row 21: add_s's time over ldapmodify's
LARGE_ADD_MEMORY = 1.25         # row 21: peak memory growth over the value's size
START_LOCK_BUDGET = 0.020       # row 22: the interpreter lock held by one start call
LARGE_DN = "cn=photo," + BASE
POOL_THREADS = 16               # row 25: threads sharing one ConnectionPool
POOL_SIZE = 4                   # row 25: its size, and the reference's threads
SORT_KEY = "sn:caseIgnoreOrderingMatch"  # row 27: sn has no ordering rule of its own
SYNC_REFRESH_TARGET = 1.1       # row 28: sync_iter's refresh over search_iter's
SYNC_LATENCY_BUDGET = 0.050     # row 29: modify_s's return to the event at the iterator

# The table's row numbers (--only takes them).
ROWS = {*range(1, 30)}


# Rows whose measurements need nothing of the others' (--only runs them alone).
ALONE = {17}


class MeasurementFailed(RuntimeError):
    pass


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _module_path(lead):
    """build/lead first when a newer build of the module is there, then the installed one."""
    paths = []
    if lead and os.path.isdir(LEAD) and any(n.startswith("ldap") and n.endswith(".so")
                                            for n in os.listdir(LEAD)):
        paths.append(LEAD)
    return paths + [BENCH, ROOT]


def _child_env(lead=True):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(_module_path(lead) + [p for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["LDAPNOINIT"] = "1"            # keep ~/.ldaprc and /etc/ldap/ldap.conf out of ldapsearch
    env.pop("PYTHONTRACEMALLOC", None)
    return env


def _process_cpu(pid):
    """User + system seconds a running process has used so far, or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def _median(samples, key):
    return statistics.median(s[key] for s in samples)


def _si(value, unit, digits=3):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, "")):
        if abs(value) >= scale:
            return f"{value / scale:.{digits}g} {prefix}{unit}"
    for scale, prefix in ((1e-3, "m"), (1e-6, "µ"), (1e-9, "n")):
        if abs(value) >= scale:
            return f"{value / scale:.{digits}g} {prefix}{unit}"
    return f"{value:.{digits}g} {unit}"


def _mib(n):
    return f"{n / 2**20:.1f} MiB"


def _ratio(ours, ref):
    """ours / ref, where a reference of nothing gives 1 for nothing and infinity otherwise."""
    if ref > 0:
        return ours / ref
    return 1.0 if ours <= 0 else float("inf")


class Bench:
    def __init__(self, opts, server):
        self.opts = opts
        self.server = server
        self.env = _child_env()
        self.samples = {}
        self.failed = {}
        self.once = {}
        self.pwfile = None
        self.module_note = None
        self.stream_load = None
        self.uvloop = None
        self.ldapsearch = find_tool("ldapsearch")
        self.ldapmodify = find_tool("ldapmodify")
        self.ldapdelete = find_tool("ldapdelete")
        self.large_ldif = None

    # -- running one measurement ------------------------------------------

    def _config(self, kind, **extra):
        cfg = {"kind": kind, "host": self.server.host, "port": self.server.port,
               "ldaps_uri": self.server.ldaps_uri, "cafile": self.server.ca_file,
               "root_dn": self.server.root_dn, "root_pw": self.server.root_pw,
               "base": BASE, "people": self.opts.entries, "expect": self.opts.entries + 1,
               "warmup": min(200, self.opts.ops)}
        cfg.update(extra)
        return cfg

    def worker(self, kind, **extra):
        """Run one measurement in a fresh interpreter; the password goes on its stdin."""
        cfg = self._config(kind, **extra)
        try:
            done = subprocess.run([sys.executable, WORKER], input=json.dumps(cfg),
                                  capture_output=True, text=True, env=self.env,
                                  timeout=self.opts.timeout, cwd=ROOT)
        except subprocess.TimeoutExpired:
            raise MeasurementFailed(f"{kind} did not finish within {self.opts.timeout:g} s")
        if done.returncode != 0:
            tail = (done.stderr.strip().splitlines() or ["(no output)"])[-1]
            how = (f"signal {-done.returncode}" if done.returncode < 0
                   else f"status {done.returncode}")
            raise MeasurementFailed(f"{kind} ended with {how}: {tail}")
        try:
            return json.loads(done.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            raise MeasurementFailed(f"{kind} printed no result: {done.stdout[-200:]!r}")

    def run_ldapsearch(self, capture=False, attrs=(), tls=False, sort=None):
        """ldapsearch of the whole base; its wall time and the CPU of that one child.  With
        `tls` over ldaps (or with tls="starttls" StartTLS, -ZZ), trusting the server's authority
        (the tools read it from the environment, so it is the server's tool environment,
        without LDAPNOINIT)."""
        uri = self.server.ldaps_uri if tls and tls != "starttls" else self.server.uri
        env, cwd = (self.server.tool_env(), self.server.dir) if tls else (self.env, None)
        cmd = [self.ldapsearch, "-x", "-LLL", "-H", uri, "-D", self.server.root_dn,
               *(["-ZZ"] if tls == "starttls" else []),
               *(["-E", f"sss={sort}"] if sort else []),
               "-y", self.pwfile, "-b", BASE, "-s", "sub", "(objectClass=*)", *attrs]
        with open(os.devnull, "wb") as devnull, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as out:
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                    stdout=out if capture else devnull, stderr=err, env=env,
                                    cwd=cwd)
            timer = threading.Timer(self.opts.timeout, proc.kill)
            timer.start()
            try:
                _, status, usage = os.wait4(proc.pid, 0)
            except BaseException:
                proc.kill()
                proc.wait()
                raise
            finally:
                timer.cancel()
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            if proc.returncode != 0:
                err.seek(0)
                tail = err.read().decode("utf-8", "replace").strip()[-300:]
                raise MeasurementFailed(f"ldapsearch ended with status {proc.returncode}: {tail}")
            sample = {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime,
                      "entries": self.opts.entries + 1}
            if capture:
                out.seek(0)
                sample["dns"] = sum(1 for line in out if line.startswith(b"dn:"))
            return sample

    def _run_tool(self, cmd, what):
        """One command-line tool against the server: its wall time and its own CPU."""
        with tempfile.TemporaryFile() as err:
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, env=self.env)
            timer = threading.Timer(self.opts.timeout, proc.kill)
            timer.start()
            try:
                _, status, usage = os.wait4(proc.pid, 0)
            except BaseException:
                proc.kill()
                proc.wait()
                raise
            finally:
                timer.cancel()
            wall = time.perf_counter() - start
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                err.seek(0)
                tail = err.read().decode("utf-8", "replace").strip()[-300:]
                raise MeasurementFailed(f"{what} ended with status {code}: {tail}")
        return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime}

    def _write_large_ldif(self):
        """Row 21's entry as LDIF for ldapmodify, the value base64 (written once, not timed)."""
        import base64
        import worker
        path = os.path.join(self.server.dir, "large-entry.ldif")
        value = base64.b64encode(worker.large_value(self.opts.large_value))
        with open(path, "wb") as f:
            f.write(f"dn: {LARGE_DN}\nobjectClass: inetOrgPerson\ncn: photo\nsn: photo\n"
                    f"jpegPhoto:: ".encode())
            f.write(value)
            f.write(b"\n")
        self.large_ldif = path

    def run_ldapmodify_large(self):
        """Row 21's reference: ldapmodify -a of the entry; the entry is deleted afterwards."""
        if self.large_ldif is None:
            self._write_large_ldif()
        auth = ["-x", "-H", self.server.uri, "-D", self.server.root_dn, "-y", self.pwfile]
        sample = self._run_tool([self.ldapmodify, *auth, "-a", "-f", self.large_ldif],
                                "ldapmodify")
        self._run_tool([self.ldapdelete, *auth, LARGE_DN], "ldapdelete")
        sample["size"] = self.opts.large_value
        return sample

    def measure(self, name, run, store=True, server=None):
        """Run one measurement unless it failed before; keep the sample, or the failure.  The
        server CPU counted is `server`'s (by default the main server's)."""
        if name in self.failed:
            return None
        server = server or self.server
        cpu_before = _process_cpu(server.pid)
        try:
            sample = run()
        except MeasurementFailed as e:
            self.failed[name] = str(e)
            return None
        except Exception as e:
            self.failed[name] = "".join(traceback.format_exception_only(type(e), e)).strip()
            return None
        cpu_after = _process_cpu(server.pid)
        if cpu_before is not None and cpu_after is not None:
            sample["server"] = cpu_after - cpu_before
        if store:
            self.samples.setdefault(name, []).append(sample)
        else:
            self.once[name] = sample
        return sample

    # -- the run ------------------------------------------------------------

    def prepare(self):
        self.pwfile = os.path.join(self.server.dir, "rootpw")
        if not os.path.exists(self.pwfile):
            self.failed["ldapsearch"] = "the server's password file is missing"
        info = self.measure("info", lambda: self.worker("info"), store=False)
        if info is None and self.env["PYTHONPATH"].startswith(LEAD + os.pathsep):
            # A build in progress can leave build/lead unimportable: use the installed module.
            self.module_note = (f"build/lead did not import ({self.failed.pop('info')}); "
                                f"the installed module was measured")
            self.env = _child_env(lead=False)
            info = self.measure("info", lambda: self.worker("info"), store=False)
        self.uvloop = (info or {}).get("uvloop")
        # Read every entry once, so the first timed command does not pay for a cold cache,
        # and check the reference sees what our searches must find.
        warm = self.measure("ldapsearch warm-up", lambda: self.run_ldapsearch(True, ["1.1"]),
                            store=False)
        if warm is not None and warm["dns"] != self.opts.entries + 1:
            self.failed["ldapsearch"] = (f"ldapsearch found {warm['dns']} entries, "
                                         f"not {self.opts.entries + 1}")
        warm = self.measure("ldapsearch ldaps warm-up",
                            lambda: self.run_ldapsearch(True, ["1.1"], tls=True), store=False)
        if warm is None:
            self.failed["ldapsearch ldaps"] = self.failed["ldapsearch ldaps warm-up"]
        elif warm["dns"] != self.opts.entries + 1:
            self.failed["ldapsearch ldaps"] = (f"ldapsearch over ldaps found {warm['dns']} "
                                               f"entries, not {self.opts.entries + 1}")
        warm = self.measure("ldapsearch -ZZ warm-up",
                            lambda: self.run_ldapsearch(True, ["1.1"], tls="starttls"),
                            store=False)
        if warm is None:
            self.failed["ldapsearch -ZZ"] = self.failed["ldapsearch -ZZ warm-up"]
        elif warm["dns"] != self.opts.entries + 1:
            self.failed["ldapsearch -ZZ"] = (f"ldapsearch -ZZ found {warm['dns']} "
                                             f"entries, not {self.opts.entries + 1}")
        self.measure("raw answer", lambda: self.worker("raw_size"), store=False)
        return info

    def rounds(self):
        o = self.opts
        # Each group's measurements, and the rows they feed (for --only).
        feeds = [{1, 5, 6, 8, 10}, {7, 8}, {2, 3, 9}, {3}, {4, 12}, {13}, {14}, {15}, {16}, {18},
                 {19}, {20}, {21}, {22}, {24}, {25}, {26}, {27}]
        groups = [
            [("ldapsearch", self.run_ldapsearch),
             ("search_s all", lambda: self.worker("search_all")),
             ("search_iter all", lambda: self.worker("iter_all"))],
            [("ldapsearch ldaps", lambda: self.run_ldapsearch(tls=True)),
             ("search_s all ldaps", lambda: self.worker("search_all", tls=True))],
            [("search_s", lambda: self.worker("sequential", ops=o.ops)),
             ("raw socket", lambda: self.worker("raw_sequential", ops=o.ops)),
             ("search_s ldaps", lambda: self.worker("sequential", ops=o.ops, tls=True))],
            [("threads", lambda: self.worker("threads", ops=o.ops, threads=o.threads))],
            [("search + result", lambda: self.worker("asynchronous", ops=o.inflight,
                                                     warmup=min(200, o.inflight))),
             ("search_s small", lambda: self.worker("sequential", ops=o.inflight,
                                                    warmup=min(200, o.inflight))),
             ("aio gather", lambda: self.worker("aio_gathered", ops=o.inflight,
                                                warmup=min(200, o.inflight)))],
            [("aio sequential", lambda: self.worker("aio_sequential", ops=o.awaited,
                                                    warmup=min(200, o.awaited))),
             ("search_s, row 13", lambda: self.worker("sequential", ops=o.awaited,
                                                      warmup=min(200, o.awaited)))],
            [("aio latency", lambda: self.worker("aio_latency", ops=o.inflight,
                                                 batches=o.batches, idle=o.idle,
                                                 warmup=min(200, o.inflight)))],
            [("Server start", self.server_start)],
            [("text tools", lambda: self.worker(
                "text_tools", calls=20_000 if o.quick else 500_000))],
            [("search_s entry=ldap.Entry", lambda: self.worker("search_entries", entry=True)),
             ("search_s tuples, row 18", lambda: self.worker("search_entries", entry=False))],
            [("ldapsearch -ZZ", lambda: self.run_ldapsearch(tls="starttls")),
             ("search_s all starttls", lambda: self.worker("search_all", tls="starttls"))],
            [("ldaps connects", lambda: self.worker("tls_connects", tls=True, count=100)),
             ("raw ldaps connects", lambda: self.worker("raw_tls_connects", count=100))],
            [("add_s large value", lambda: self.worker("add_large", dn=LARGE_DN,
                                                       size=o.large_value)),
             ("ldapmodify large value", self.run_ldapmodify_large)],
            [("start call lock", lambda: self.worker("start_lock", size=o.large_filter))],
            [("aio gather anonymous", lambda: self.worker("aio_gathered", ops=o.inflight,
                                                          anonymous=True,
                                                          warmup=min(200, o.inflight))),
             ("aio gather unwindowed", lambda: self.worker("aio_gathered", ops=o.inflight,
                                                           window=None,
                                                           warmup=min(200, o.inflight)))],
            [("pool threads", lambda: self.worker("pool_threads", ops=o.ops,
                                                  threads=POOL_THREADS, size=POOL_SIZE)),
             ("threads, row 25", lambda: self.worker("threads", ops=o.ops,
                                                     threads=POOL_SIZE))],
            [("search_s logger at INFO", lambda: self.worker("sequential", ops=o.ops,
                                                              logging="info")),
             ("search_s logging disabled", lambda: self.worker("sequential", ops=o.ops))],
            [("ldapsearch sorted", lambda: self.run_ldapsearch(sort=SORT_KEY)),
             ("ldapsearch, row 27", self.run_ldapsearch),
             ("search_s sorted", lambda: self.worker("search_all", sort=SORT_KEY)),
             ("search_s all, row 27", lambda: self.worker("search_all"))],
        ]
        if o.only is not None:
            groups = [g for g, rows in zip(groups, feeds) if rows & o.only]
        for number in range(o.rounds):
            for group in groups:
                for name, run in (group if number % 2 == 0 else group[::-1]):
                    self.measure(name, run)
            print(f"round {number + 1}/{o.rounds} done", file=sys.stderr, flush=True)

    def diagnostics(self):
        """One-off runs that say where the time and memory go; they fail no row."""
        self.measure("search_s all, gc off", lambda: self.worker("search_all", gc=False),
                     store=False)
        self.measure("search_s all, traced", lambda: self.worker("search_all", trace=True),
                     store=False)
        self.measure("one message at a time", lambda: self.worker("stream_drop"), store=False)
        self.measure("search_iter all, pages of 1,000",
                     lambda: self.worker("iter_all", page_size=1000), store=False)
        self.measure("raw socket x T processes", self.raw_parallel, store=False)
        self.measure("raw socket pipelined", lambda: self.worker(
            "raw_pipelined", ops=self.opts.inflight, warmup=min(200, self.opts.inflight)),
            store=False)
        if self.uvloop:
            o = self.opts
            self.measure("aio gather, uvloop", lambda: self.worker(
                "aio_gathered", ops=o.inflight, warmup=min(200, o.inflight), loop="uvloop"),
                store=False)
            self.measure("aio sequential, uvloop", lambda: self.worker(
                "aio_sequential", ops=o.awaited, warmup=min(200, o.awaited), loop="uvloop"),
                store=False)

    def streaming(self):
        """Row 11: a second server with --stream-entries people, read through search_iter in
        rounds that alternate with the same reading of the first server's entries."""
        o = self.opts
        ldif = BASE_LDIF + "\n" + generate_people_ldif(o.stream_entries, container="ou=Bench")
        large = Slapd(ldif=ldif)
        del ldif
        # Ten times row 1's entries need ten times its database; the map is only reserved.
        large.maxsize = max(Slapd.maxsize, 4096 * o.stream_entries + 2**28)
        begin = time.perf_counter()
        try:
            try:
                large.start()
            except Exception as e:
                self.failed["search_iter large"] = (f"the second slapd did not start: "
                                                    f"{str(e).strip().splitlines()[0]}")
                return
            self.stream_load = time.perf_counter() - begin
            print(f"second slapd on {large.uri} with {o.stream_entries:,} people "
                  f"(loaded in {self.stream_load:.0f} s)", file=sys.stderr, flush=True)
            cfg = {"port": large.port, "root_dn": large.root_dn, "root_pw": large.root_pw,
                   "people": o.stream_entries, "expect": o.stream_entries + 1}
            self.measure("search_iter large warm-up", lambda: self.worker("iter_all", **cfg),
                         store=False, server=large)
            pair = [("search_iter all, row 11", lambda: self.worker("iter_all"), self.server),
                    ("search_iter large", lambda: self.worker("iter_all", **cfg), large),
                    ("search_iter large paged", lambda: self.worker(
                        "iter_all", page_size=PAGE_SIZE, **cfg), large)]
            for number in range(o.rounds):
                for name, run, server in (pair if number % 2 == 0 else pair[::-1]):
                    self.measure(name, run, server=server)
            print("search_iter rounds done", file=sys.stderr, flush=True)
        finally:
            large.stop()

    def syncing(self):
        """Rows 28 and 29: a server with row 1's people and the syncprov overlay, read by
        sync_iter and search_iter in turns, and watched while another connection modifies."""
        o = self.opts
        ldif = BASE_LDIF + "\n" + generate_people_ldif(o.entries, container="ou=Bench")
        server = Slapd(ldif=ldif, overlays=["syncprov"])
        try:
            try:
                server.start()
            except Exception as e:
                self.failed["sync_iter refresh"] = (f"the syncprov slapd did not start: "
                                                    f"{str(e).strip().splitlines()[0]}")
                return
            print(f"syncprov slapd on {server.uri} with {o.entries:,} people",
                  file=sys.stderr, flush=True)
            cfg = {"port": server.port, "root_dn": server.root_dn, "root_pw": server.root_pw}
            self.measure("search_iter, row 28 warm-up", lambda: self.worker("iter_all", **cfg),
                         store=False, server=server)
            pair = [("sync_iter refresh", lambda: self.worker("sync_all", **cfg)),
                    ("search_iter, row 28", lambda: self.worker("iter_all", **cfg))]
            wanted = o.only is None or 28 in o.only
            latency = o.only is None or 29 in o.only
            for number in range(o.rounds):
                if wanted:
                    for name, run in (pair if number % 2 == 0 else pair[::-1]):
                        self.measure(name, run, server=server)
                if latency:
                    self.measure("sync latency", lambda: self.worker(
                        "sync_latency", changes=o.changes, **cfg), server=server)
            print("sync_iter rounds done", file=sys.stderr, flush=True)
        finally:
            server.stop()

    def ldif_reading(self):
        """Row 17: slapcat's file of a server holding --ldif-entries people, read in rounds."""
        from ldap import testing
        o = self.opts
        server = Slapd(ldif=testing.suffix_entry(DEFAULT_SUFFIX) + "\n"
                       + generate_people_ldif(o.ldif_entries, container="ou=Bench"))
        server.maxsize = max(Slapd.maxsize, 4096 * o.ldif_entries + 2**28)
        with tempfile.TemporaryDirectory(prefix="ldap-bench-") as folder:
            path = os.path.join(folder, "slapcat.ldif")
            try:
                server.start()
                done = subprocess.run(
                    [testing.find_program("slapcat"), "-f",
                     os.path.join(server.folder, "slapd.conf"), "-b", DEFAULT_SUFFIX, "-l", path],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    env=testing.server_env(), timeout=o.timeout)
                if done.returncode != 0:
                    raise MeasurementFailed(f"slapcat failed: {done.stderr.strip()[-300:]}")
            except Exception as e:
                self.failed["ldif.read"] = f"the slapcat file was not made: {e}"
                return
            finally:
                server.stop()
            print(f"slapcat wrote {o.ldif_entries + 2:,} entries, "
                  f"{os.path.getsize(path) / 2**20:.0f} MiB", file=sys.stderr, flush=True)
            for _ in range(o.rounds):
                self.measure("ldif.read", lambda: self.worker(
                    "ldif_read", path=path, expect=o.ldif_entries + 2), server=self.server)
            print("ldif.read rounds done", file=sys.stderr, flush=True)

    def raw_parallel(self):
        """T raw-socket processes at once: how far the server itself scales on this machine."""
        o = self.opts
        start_at = time.time() + 2.0 + 0.05 * o.threads
        stride = max(1, o.entries // o.threads)
        procs = []
        try:
            for index in range(o.threads):
                cfg = self._config("raw_parallel_member", ops=o.ops, start_at=start_at,
                                   offset=index * stride)
                proc = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=self.env, cwd=ROOT)
                procs.append(proc)
                # Every member gets its settings now, so all can be ready at the common start.
                proc.stdin.write(json.dumps(cfg))    # small: never blocks on the pipe
                proc.stdin.close()
                proc.stdin = None                    # communicate() must not touch it again
            results = []
            for proc in procs:
                out, err = proc.communicate(timeout=o.timeout)
                if proc.returncode != 0:
                    raise MeasurementFailed(f"a raw process failed: {err.strip()[-200:]}")
                results.append(json.loads(out.strip().splitlines()[-1]))
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        if max(r["start"] for r in results) > start_at + 0.25:
            raise MeasurementFailed("a raw process was not ready at the common start")
        span = max(r["end"] for r in results) - min(r["start"] for r in results)
        total = sum(r["ops"] for r in results)
        return {"wall": span, "ops": total, "rate": total / span}

    def server_start(self):
        """Row 15: one throwaway server started with 100 entries (the suffix entry, a
        container and 98 people), from nothing to answering; stopping it is not timed."""
        from ldap import testing
        ldif = (testing.suffix_entry(DEFAULT_SUFFIX) + "\n"
                + generate_people_ldif(SERVER_START_ENTRIES - 2, container="ou=Start"))
        server = testing.Server(ldif=ldif)
        try:
            before, start = os.times(), time.perf_counter()
            server.start()
            wall, after = time.perf_counter() - start, os.times()
        finally:
            server.stop()
        # CPU of this process and of the tools it waited for (slapadd), not of slapd.
        return {"wall": wall,
                "user": after.user - before.user + after.children_user - before.children_user,
                "sys": after.system - before.system
                + after.children_system - before.children_system}

    # -- the table ------------------------------------------------------------

    def _need(self, *names):
        for name in names:
            if name in self.failed:
                raise MeasurementFailed(f"{name}: {self.failed[name]}")
            if name not in self.samples and name not in self.once:
                raise MeasurementFailed(f"{name}: not measured")

    def rows(self):
        o, s = self.opts, self.samples
        t = o.threads
        n = o.entries + 1
        definitions = [
            (1, f"search_s of {n:,} entries", "≤ 1.0×", 1.0, False, self._row1),
            (2, f"{o.ops:,} sequential base search_s", "≥ 0.8×", 0.8, True, self._row2),
            (3, f"{t} threads × {o.ops:,} base search_s", f"≥ {0.7 * t:.2g}× (0.7·T)",
             0.7 * t, True, self._row3),
            (4, f"{o.inflight:,} async search, then result(msgid)", "≥ 3×", 3.0, True,
             self._row4),
            (5, "peak memory of 1 over baseline", "≤ 3×", 3.0, False, self._row5),
            (6, "client CPU per entry of 1", "≤ 1.0×", 1.0, False, self._row6),
            (7, f"search_s of {n:,} entries over ldaps", "≤ 1.0×", 1.0, False, self._row7),
            (8, "search_s over ldaps against in clear (7 / 1)", "≤ 1.3×", 1.3, False,
             self._row8),
            (9, f"{o.ops:,} sequential base search_s over ldaps", "≥ 0.8×", 0.8, True,
             self._row9),
            (10, f"search_iter of {n:,} entries against search_s (1)",
             "≤ 1.1× time; ≤ 0.1× memory", 1.1, False, self._row10),
            (11, f"search_iter of {o.stream_entries + 1:,} entries against {n:,}",
             "≤ 1.1× time per entry; ≤ 1.0× memory", 1.1, False, self._row11),
            (12, f"{o.inflight:,} base searches gathered on one ldap.aio connection",
             f"≥ {GATHER_TARGET:g}×", GATHER_TARGET, True, self._row12),
            (13, f"1 task awaiting {o.awaited:,} sequential base searches (ldap.aio)",
             "≥ 0.8×", 0.8, True, self._row13),
            (14, f"event-loop gap added, 1 ms ticker, {o.inflight:,} ldap.aio searches in "
                 f"flight, over asyncio's own", f"≤ {_si(LATENCY_BUDGET, 's')}", 1.0, False,
             self._row14),
            (15, f"ldap.testing.Server(...).start() with {SERVER_START_ENTRIES} entries",
             f"< {_si(SERVER_START_BUDGET, 's')}", 1.0, False, self._row15),
            (16, "ldap.filter.build and ldap.dn.parse, typical inputs",
             f"≥ {TEXT_TOOLS_RATE:,} calls/s", 1.0, True, self._row16),
            (17, f"ldap.ldif.read of a {o.ldif_entries:,}-entry slapcat file",
             f"≥ {LDIF_READ_TARGET:,} records/s; ≤ {LDIF_MEMORY_SHARE:g}× the file in memory",
             1.0, True, self._row17),
            (18, f"search_s of {n:,} entries with entry=ldap.Entry", "≤ 1.3×", 1.3, False,
             self._row18),
            (19, f"search_s of {n:,} entries over StartTLS", "≤ 1.0×", 1.0, False,
             self._row19),
            (20, "100 connect + bind + unbind over ldaps", "≥ 1.0×", 1.0, True, self._row20),
            (21, f"add_s of one entry with a {_mib(o.large_value)} value",
             f"≤ {LARGE_ADD_TARGET:g}× time; ≤ {LARGE_ADD_MEMORY:g}× the value in memory",
             LARGE_ADD_TARGET, False, self._row21),
            (22, f"interpreter lock held by a start call with a {_mib(o.large_filter)} filter",
             f"≤ {_si(START_LOCK_BUDGET, 's')}", 1.0, False, self._row22),
            (23, f"search_iter(page_size={PAGE_SIZE:,}) of {o.stream_entries + 1:,} entries "
                 f"against unpaged", "≤ 1.1× time; ≤ 1.0× two pages in memory", 1.1, False,
             self._row23),
            (24, f"{o.inflight:,} gathered ldap.aio searches, anonymous, default server limits",
             "≥ 0.9×", 0.9, True, self._row24),
            (25, f"{POOL_THREADS} threads × base searches through "
                 f"ConnectionPool(size={POOL_SIZE})", "≥ 0.9×", 0.9, True, self._row25),
            (26, f"{o.ops:,} base search_s, the ldap logger at INFO against disabled",
             "≥ 0.98×", 0.98, True, self._row26),
            (27, f"search_s of {n:,} entries sorted by the server, over unsorted",
             "≤ 1.0× (ldapsearch's)", 1.0, False, self._row27),
            (28, f"sync_iter refresh of {n:,} entries against search_iter",
             f"≤ {SYNC_REFRESH_TARGET:g}× time; ≤ 1.0× memory", SYNC_REFRESH_TARGET, False,
             self._row28),
            (29, f"persisting sync_iter, {o.changes:,} modifies from another connection: "
                 f"modify_s's return to the event", f"≤ {_si(SYNC_LATENCY_BUDGET, 's')} median",
             1.0, False, self._row29),
        ]
        rows = []
        for number, workload, target_text, target, at_least, fill in definitions:
            row = report.Row(number, workload, target_text, target, at_least)
            try:
                fill(row, s)
            except MeasurementFailed as e:
                row.error = str(e)
            rows.append(row)
        return rows

    def _row1(self, row, s):
        self._need("search_s all", "ldapsearch")
        ours, ref = _median(s["search_s all"], "wall"), _median(s["ldapsearch"], "wall")
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (ldapsearch)"
        row.ratio = ours / ref

    def _row2(self, row, s):
        self._need("search_s", "raw socket")
        ours, ref = _median(s["search_s"], "rate"), _median(s["raw socket"], "rate")
        row.figure, row.reference = f"{ours:,.0f} ops/s", f"{ref:,.0f} ops/s (raw socket)"
        row.ratio = ours / ref

    def _row3(self, row, s):
        self._need("threads", "search_s")
        ours, ref = _median(s["threads"], "rate"), _median(s["search_s"], "rate")
        row.figure, row.reference = f"{ours:,.0f} ops/s", f"{ref:,.0f} ops/s (1 thread, row 2)"
        row.ratio = ours / ref

    def _row4(self, row, s):
        self._need("search + result", "search_s small")
        ours, ref = _median(s["search + result"], "rate"), _median(s["search_s small"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s ({self.opts.inflight:,} sequential search_s)"
        row.ratio = ours / ref

    def _row5(self, row, s):
        self._need("search_s all", "raw answer")
        ours, ref = _median(s["search_s all"], "rss_growth"), self.once["raw answer"]["bytes"]
        row.figure, row.reference = _mib(ours), f"{_mib(ref)} (raw answer, {ref:,} bytes)"
        row.ratio = ours / ref

    def _row6(self, row, s):
        self._need("search_s all", "ldapsearch")

        def per_entry(samples):
            return statistics.median((x["user"] + x["sys"]) / x["entries"] for x in samples)

        ours, ref = per_entry(s["search_s all"]), per_entry(s["ldapsearch"])
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (ldapsearch)"
        row.ratio = ours / ref if ref > 0 else float("inf")

    def _row7(self, row, s):
        self._need("search_s all ldaps", "ldapsearch ldaps")
        ours = _median(s["search_s all ldaps"], "wall")
        ref = _median(s["ldapsearch ldaps"], "wall")
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (ldapsearch over ldaps)"
        row.ratio = ours / ref

    def _row8(self, row, s):
        self._need("search_s all ldaps", "search_s all")
        ours, ref = _median(s["search_s all ldaps"], "wall"), _median(s["search_s all"], "wall")
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (search_s in clear, row 1)"
        row.ratio = ours / ref

    def _row19(self, row, s):
        self._need("search_s all starttls", "ldapsearch -ZZ")
        ours = _median(s["search_s all starttls"], "wall")
        ref = _median(s["ldapsearch -ZZ"], "wall")
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (ldapsearch -ZZ)"
        row.ratio = ours / ref

    def _row20(self, row, s):
        self._need("ldaps connects", "raw ldaps connects")
        ours = _median(s["ldaps connects"], "rate")
        ref = _median(s["raw ldaps connects"], "rate")
        row.figure = f"{ours:,.1f} /s"
        row.reference = f"{ref:,.1f} /s (Python ssl, one SSLContext)"
        row.ratio = ours / ref

    def _row9(self, row, s):
        self._need("search_s ldaps", "search_s")
        ours, ref = _median(s["search_s ldaps"], "rate"), _median(s["search_s"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s (in clear, row 2)"
        row.ratio = ours / ref

    def _row10(self, row, s):
        self._need("search_iter all", "search_s all")
        ours, ref = _median(s["search_iter all"], "wall"), _median(s["search_s all"], "wall")
        mem = _median(s["search_iter all"], "rss_growth")
        ref_mem = _median(s["search_s all"], "rss_growth")
        row.figure = f"{_si(ours, 's')}; {_mib(mem)}"
        row.reference = f"{_si(ref, 's')}; {_mib(ref_mem)} (search_s, row 1)"
        row.ratio = ours / ref
        row.also = [(_ratio(mem, ref_mem), 0.1, False)]

    def _row11(self, row, s):
        self._need("search_iter large", "search_iter all, row 11")

        def per_entry(samples):
            return statistics.median(x["wall"] / x["entries"] for x in samples)

        large, small = s["search_iter large"], s["search_iter all, row 11"]
        ours, ref = per_entry(large), per_entry(small)
        # The process's peak resident size: its import, connection and bind included, as the
        # same in both, so what the answer adds is what differs.
        mem, ref_mem = _median(large, "rss_after"), _median(small, "rss_after")
        row.figure = f"{_si(ours, 's')} per entry; peak {_mib(mem)}"
        row.reference = (f"{_si(ref, 's')} per entry; peak {_mib(ref_mem)} "
                         f"({self.opts.entries + 1:,} entries, the same rounds)")
        row.ratio = ours / ref
        row.also = [(_ratio(mem, ref_mem), 1.0, False)]

    def _row12(self, row, s):
        self._need("aio gather", "search + result")
        ours, ref = _median(s["aio gather"], "rate"), _median(s["search + result"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s (search + result, row 4)"
        row.ratio = ours / ref

    def _row24(self, row, s):
        self._need("aio gather anonymous", "aio gather unwindowed")
        ours = _median(s["aio gather anonymous"], "rate")
        ref = _median(s["aio gather unwindowed"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s (bound, no window, the server's limit raised)"
        row.ratio = ours / ref

    def _row13(self, row, s):
        self._need("aio sequential", "search_s, row 13")
        ours, ref = _median(s["aio sequential"], "rate"), _median(s["search_s, row 13"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s ({self.opts.awaited:,} sequential search_s)"
        row.ratio = ours / ref

    def _row14(self, row, s):
        self._need("aio latency")
        x = s["aio latency"]
        # Each round's own difference: both gaps are measured on the same loop in one process.
        ours = statistics.median(y["max_gap"] - y["floor_max_gap"] for y in x)
        gap, floor = _median(x, "max_gap"), _median(x, "floor_max_gap")
        idle = _median(x, "idle_max_gap")
        row.figure = f"{_si(ours, 's')} added ({_si(gap, 's')} largest gap)"
        row.reference = (f"{_si(LATENCY_BUDGET, 's')} budget over asyncio's own "
                         f"{_si(floor, 's')} (idle loop: {_si(idle, 's')})")
        row.ratio = max(ours, 0.0) / LATENCY_BUDGET

    def _row15(self, row, s):
        self._need("Server start")
        ours = _median(s["Server start"], "wall")
        row.figure = _si(ours, "s")
        row.reference = f"{_si(SERVER_START_BUDGET, 's')} budget"
        row.ratio = ours / SERVER_START_BUDGET

    def _row16(self, row, s):
        self._need("text tools")
        build = _median(s["text tools"], "build_rate")
        parse = _median(s["text tools"], "parse_rate")
        row.figure = f"build {_si(build, 'calls/s')}, parse {_si(parse, 'calls/s')}"
        row.reference = f"{TEXT_TOOLS_RATE:,} calls/s budget"
        row.ratio = min(build, parse) / TEXT_TOOLS_RATE

    def _row18(self, row, s):
        self._need("search_s entry=ldap.Entry", "search_s tuples, row 18")
        ours = _median(s["search_s entry=ldap.Entry"], "wall")
        ref = _median(s["search_s tuples, row 18"], "wall")
        row.figure, row.reference = _si(ours, "s"), f"{_si(ref, 's')} (search_s, tuples)"
        row.ratio = ours / ref

    def _row21(self, row, s):
        self._need("add_s large value", "ldapmodify large value")
        ours = _median(s["add_s large value"], "wall")
        ref = _median(s["ldapmodify large value"], "wall")
        growth, size = _median(s["add_s large value"], "rss_growth"), self.opts.large_value
        row.figure = f"{_si(ours, 's')}; peak growth {_mib(growth)}"
        row.reference = f"{_si(ref, 's')} (ldapmodify); the value {_mib(size)}"
        row.ratio = ours / ref
        row.also = [(growth / size, LARGE_ADD_MEMORY, False)]

    def _row22(self, row, s):
        self._need("start call lock")
        x = s["start call lock"]
        ours, idle = _median(x, "max_gap"), _median(x, "idle_max_gap")
        row.figure = f"{_si(ours, 's')} largest gap"
        row.reference = f"{_si(START_LOCK_BUDGET, 's')} budget (idle ticker: {_si(idle, 's')})"
        row.ratio = ours / START_LOCK_BUDGET

    def _row23(self, row, s):
        self._need("search_iter large paged", "search_iter large", "raw answer")
        paged, unpaged = s["search_iter large paged"], s["search_iter large"]
        ours, ref = _median(paged, "wall"), _median(unpaged, "wall")
        raw = self.once["raw answer"]
        # Two pages as the wire carries them, from row 1's answer: the same generated people.
        two_pages = 2 * PAGE_SIZE * raw["bytes"] / raw["messages"]
        mem = _median(paged, "rss_growth")
        row.figure = f"{_si(ours, 's')}; peak growth {_mib(mem)}"
        row.reference = f"{_si(ref, 's')} unpaged (row 11); two pages {_mib(two_pages)}"
        row.ratio = ours / ref
        row.also = [(mem / two_pages, 1.0, False)]

    def _row25(self, row, s):
        self._need("pool threads", "threads, row 25")
        ours = _median(s["pool threads"], "rate")
        ref = _median(s["threads, row 25"], "rate")
        row.figure = f"{ours:,.0f} ops/s"
        row.reference = f"{ref:,.0f} ops/s ({POOL_SIZE} threads, a connection each)"
        row.ratio = ours / ref

    def _row27(self, row, s):
        names = ("search_s sorted", "search_s all, row 27", "ldapsearch sorted",
                 "ldapsearch, row 27")
        self._need(*names)
        ours, plain, ref, ref_plain = (_median(s[name], "wall") for name in names)
        row.figure = f"{_si(ours, 's')} against {_si(plain, 's')} ({ours / plain:.2f}×)"
        row.reference = (f"{_si(ref, 's')} against {_si(ref_plain, 's')} "
                         f"({ref / ref_plain:.2f}×, ldapsearch -E sss=)")
        row.ratio = (ours / plain) / (ref / ref_plain)

    def _row28(self, row, s):
        self._need("sync_iter refresh", "search_iter, row 28")
        ours = _median(s["sync_iter refresh"], "wall")
        ref = _median(s["search_iter, row 28"], "wall")
        mem = _median(s["sync_iter refresh"], "rss_growth")
        ref_mem = _median(s["search_iter, row 28"], "rss_growth")
        row.figure = f"{_si(ours, 's')}; {_mib(mem)}"
        row.reference = f"{_si(ref, 's')}; {_mib(ref_mem)} (search_iter, the same server)"
        row.ratio = ours / ref
        row.also = [(_ratio(mem, ref_mem), 1.0, False)]

    def _row29(self, row, s):
        self._need("sync latency")
        x = s["sync latency"]
        median, p95 = _median(x, "median"), _median(x, "p95")
        row.figure = f"median {_si(median, 's')}, 95th percentile {_si(p95, 's')}"
        row.reference = f"{_si(SYNC_LATENCY_BUDGET, 's')} budget"
        row.ratio = median / SYNC_LATENCY_BUDGET
        row.also = [(p95 / SYNC_LATENCY_BUDGET, 1.0, False)]

    def _row26(self, row, s):
        self._need("search_s logger at INFO", "search_s logging disabled")
        ours = _median(s["search_s logger at INFO"], "rate")
        ref = _median(s["search_s logging disabled"], "rate")
        row.figure, row.reference = f"{ours:,.0f} ops/s", f"{ref:,.0f} ops/s (loggers disabled)"
        row.ratio = ours / ref

    def _row17(self, row, s):
        self._need("ldif.read")
        x = s["ldif.read"]
        rate, growth, size = _median(x, "rate"), _median(x, "rss_growth"), x[0]["bytes"]
        row.figure = f"{rate:,.0f} records/s; peak growth {_mib(growth)}"
        row.reference = f"{LDIF_READ_TARGET:,} records/s; the file {_mib(size)}"
        row.ratio = rate / LDIF_READ_TARGET
        row.also = [(growth / size, LDIF_MEMORY_SHARE, False)]

    def details(self):
        """Per measurement: the main figure's spread, client and server CPU per operation."""
        lines = []
        for name, samples in self.samples.items():
            key = ("max_gap" if "max_gap" in samples[0]
                   else "rate" if "rate" in samples[0] else "wall")
            values = [x[key] for x in samples]

            def show(v):
                return f"{v:,.0f} ops/s" if key == "rate" else _si(v, "s")

            ops = samples[0].get("ops") or samples[0].get("entries") or 1
            client = statistics.median((x["user"] + x["sys"]) / ops for x in samples)
            server = [x["server"] / ops for x in samples if "server" in x]
            lines.append((name, show(statistics.median(values)), show(min(values)),
                          show(max(values)), _si(client, "s"),
                          _si(statistics.median(server), "s") if server else "-"))
        return lines

    def notes(self):
        o, s, once = self.opts, self.samples, self.once
        notes = []
        if "search_s all" in s:
            x = s["search_s all"]
            wall, user, sys_ = (_median(x, k) for k in ("wall", "user", "sys"))
            notes.append(
                f"1: search_s alone is timed, on a connection already bound (connect + bind "
                f"{_si(_median(x, 'connect'), 's')}, import {_si(_median(x, 'import_'), 's')}); "
                f"ldapsearch's wall time includes its process start, connect and bind. "
                f"Client CPU {user:.3f} s user + {sys_:.3f} s system of {wall:.3f} s wall; "
                f"freeing the answer afterwards takes {_si(_median(x, 'release'), 's')} "
                f"(not timed).")
        if "search_s all ldaps" in s and "search_s all" in s:
            tls, clear = s["search_s all ldaps"], s["search_s all"]
            negotiated = tls[0].get("tls") or {}
            notes.append(
                f"7, 8: timed as 1, on a connection already made and bound "
                f"({negotiated.get('version', '?')}, {negotiated.get('cipher', '?')}, the "
                f"certificate verified); ldapsearch's wall time includes its process start, "
                f"connect, handshake and bind. Connect, handshake and bind took "
                f"{_si(_median(tls, 'connect'), 's')} (in clear "
                f"{_si(_median(clear, 'connect'), 's')}). Client CPU over ldaps "
                f"{_median(tls, 'user') + _median(tls, 'sys'):.3f} s, in clear "
                f"{_median(clear, 'user') + _median(clear, 'sys'):.3f} s.")
        if "raw answer" in once:
            r = once["raw answer"]
            notes.append(f"The raw-socket client reads the whole answer of 1 ({r['messages']:,} "
                         f"messages, {r['bytes']:,} bytes) in {_si(r['wall'], 's')}, framing "
                         f"it in Python without decoding.")
        if "one message at a time" in once and "search_s all" in s:
            x = once["one message at a time"]
            notes.append(f"1 read with result(msgid, 0), each entry dropped at once (one run): "
                         f"{_si(x['wall'], 's')} wall, {x['user'] + x['sys']:.3f} s client CPU, "
                         f"{_mib(x['rss_growth'])} resident growth: what the library and the "
                         f"wire cost without keeping the answer; the rest of row 1 is building "
                         f"and holding the result list.")
        if "search_s all, gc off" in once and "search_s all" in s:
            off = once["search_s all, gc off"]["wall"]
            notes.append(f"1 with the cyclic garbage collector off: {_si(off, 's')} "
                         f"(with it: {_si(_median(s['search_s all'], 'wall'), 's')}).")
        if "search_s all, traced" in once and "search_s all" in s:
            traced = once["search_s all, traced"]["traced_peak"]
            growth = _median(s["search_s all"], "rss_growth")
            raw = once.get("raw answer", {}).get("bytes")
            share = f", {traced / raw:.1f}× the raw answer" if raw else ""
            notes.append(f"5: the Python objects made by the search peak at {_mib(traced)} "
                         f"(tracemalloc{share}) of {_mib(growth)} resident growth; "
                         f"{once['search_s all, traced']['values']:,} values in the answer.")
        if "search_s all" in s:
            growth = [x["rss_growth"] for x in s["search_s all"]]
            notes.append(f"5: resident growth over the rounds from {_mib(min(growth))} to "
                         f"{_mib(max(growth))}; baseline (after import, connect and bind) "
                         f"{_mib(_median(s['search_s all'], 'rss_before'))}.")
        if "search_iter all" in s and "search_s all" in s:
            x = s["search_iter all"]
            growth = [y["rss_growth"] for y in x]
            notes.append(
                f"10: search_iter timed from the call to its last entry, each entry dropped as "
                f"the next is taken, in the rounds of 1 and on the same server; client CPU "
                f"{_median(x, 'user') + _median(x, 'sys'):.3f} s (search_s "
                f"{_median(s['search_s all'], 'user') + _median(s['search_s all'], 'sys'):.3f} "
                f"s); resident growth over the rounds from {_mib(min(growth))} to "
                f"{_mib(max(growth))}.")
        if "search_iter all, pages of 1,000" in once and "search_iter all" in s:
            x = once["search_iter all, pages of 1,000"]
            notes.append(f"10 in pages of 1,000 (one run): {_si(x['wall'], 's')} wall, "
                         f"{_mib(x['rss_growth'])} resident growth (unpaged: "
                         f"{_si(_median(s['search_iter all'], 'wall'), 's')}).")
        if "search_iter large" in s:
            x = s["search_iter large"]
            load = self.stream_load
            notes.append(
                f"11: a second slapd with {o.stream_entries:,} generated people like row 1's"
                + (f", loaded by slapadd in {load:.0f} s (not timed)" if load else "")
                + f"; its search_iter took {_si(_median(x, 'wall'), 's')}, client CPU "
                f"{_median(x, 'user') + _median(x, 'sys'):.3f} s. The peak is the worker's "
                f"resident high-water mark (VmHWM) at the end of the search, from a baseline "
                f"after import, connect and bind of {_mib(_median(x, 'rss_before'))}: a growth "
                f"of {_mib(_median(x, 'rss_growth'))}"
                + (f" ({_mib(_median(s['search_iter all, row 11'], 'rss_growth'))} for "
                   f"{o.entries + 1:,} entries)" if "search_iter all, row 11" in s else "")
                + ". Its reference is row 10's search_iter run again in rounds that alternate "
                  "with it.")
        if "search_iter large paged" in s:
            x = s["search_iter large paged"]
            notes.append(
                f"23: row 11's server read by search_iter in pages of {PAGE_SIZE:,}, in the "
                f"rounds of 11, taking turns with its unpaged search_iter; client CPU "
                f"{_median(x, 'user') + _median(x, 'sys'):.3f} s; the memory is the worker's "
                f"peak resident growth during the search (unpaged: "
                f"{_mib(_median(s['search_iter large'], 'rss_growth'))}), against two pages' "
                f"worth of row 1's answer on the wire.")
        if "search + result" in s:
            x = s["search + result"]
            notes.append(f"4: sending {o.inflight:,} searches took "
                         f"{_si(_median(x, 'send'), 's')}, collecting them "
                         f"{_si(_median(x, 'collect'), 's')}.")
        if "threads" in s:
            notes.append(f"3: each of the {o.threads} threads runs the full {o.ops:,} searches "
                         f"(not a share of them), {o.threads * o.ops:,} in all; throughput is "
                         f"all of them over the wall time from a common start to the last "
                         f"thread's end.")
        if "raw socket x T processes" in once and "raw socket" in s:
            par, single = once["raw socket x T processes"]["rate"], _median(s["raw socket"], "rate")
            notes.append(f"Server scaling: {o.threads} raw-socket processes at once reach "
                         f"{par:,.0f} ops/s, {par / single:.2f}× one raw process: "
                         f"the ceiling this machine and slapd put on row 3.")
        if "raw socket pipelined" in once and "search_s small" in s:
            par, seq = once["raw socket pipelined"]["rate"], _median(s["search_s small"], "rate")
            notes.append(f"4's ceiling: the raw-socket client with all {o.inflight:,} requests "
                         f"in flight reaches {par:,.0f} ops/s, {par / seq:.2f}× the "
                         f"sequential search_s of row 4 (one run).")
        if "aio gather" in s and "search + result" in s:
            x, ref = s["aio gather"], s["search + result"]
            notes.append(
                f"12: timed from the first search started to the last answer checked, on a "
                f"connection already bound, in the rounds of 4; client CPU per search "
                f"{_si(statistics.median((y['user'] + y['sys']) / y['ops'] for y in x), 's')} "
                f"(search + result "
                f"{_si(statistics.median((y['user'] + y['sys']) / y['ops'] for y in ref), 's')}"
                f"), all the process's threads counted.")
        if "aio latency" in s:
            x = s["aio latency"]
            worst = max(y["max_gap"] for y in x)
            notes.append(
                f"14: a task awaiting asyncio.sleep(0.001) in a loop, on the standard event "
                f"loop, while {o.batches} rounds of {o.inflight:,} gathered base searches run "
                f"one after another ({_si(_median(x, 'wall'), 's')} in all, "
                f"{_median(x, 'ticks'):,.0f} ticks); the figure is the median over the rounds "
                f"of each round's largest gap between two ticks less asyncio's own (below), "
                f"the worst round's largest gap "
                f"{_si(worst, 's')}; the 99th percentile gap {_si(_median(x, 'p99_gap'), 's')}. "
                f"Idle, the same ticker alone for {o.idle:g} s: largest gap "
                f"{_si(_median(x, 'idle_max_gap'), 's')}, 99th percentile "
                f"{_si(_median(x, 'idle_p99_gap'), 's')}. The largest gap ended "
                f"{_si(_median(x, 'max_gap_since_batch'), 's')} after its batch began (the "
                f"median over the rounds): asyncio.gather makes the {o.inflight:,} tasks, and "
                f"each takes its first step, sending its search, in one pass of the loop. The "
                f"loop's own share: the same ticker while {o.inflight:,} coroutines that only "
                f"yield once are gathered in the same way, {o.batches} times, without I/O: "
                f"largest gap {_si(_median(x, 'floor_max_gap'), 's')}.")
        if self.uvloop:
            parts = []
            for name, row, ref in (("aio gather, uvloop", 12, "aio gather"),
                                   ("aio sequential, uvloop", 13, "aio sequential")):
                if name in once:
                    rate = once[name]["rate"]
                    parts.append(f"{row} at {rate:,.0f} ops/s" + (
                        f" (standard loop {_median(s[ref], 'rate'):,.0f})" if ref in s else ""))
            if parts:
                notes.append(f"On uvloop {self.uvloop} (one run each): " + "; ".join(parts) + ".")
        elif "info" in once:
            notes.append("uvloop does not import here: rows 12 to 14 ran on the standard event "
                         "loop only.")
        for name, error in self.failed.items():
            if name in ("search_s all, gc off", "search_s all, traced", "raw socket pipelined",
                        "one message at a time", "search_iter all, pages of 1,000",
                        "search_iter large warm-up", "search_iter, row 28 warm-up",
                        "raw socket x T processes", "ldapsearch warm-up",
                        "ldapsearch ldaps warm-up", "aio gather, uvloop",
                        "aio sequential, uvloop"):
                notes.append(f"diagnostic {name!r} failed: {error}")
        if self.module_note:
            notes.append(self.module_note)
        if "Server start" in s:
            walls = [x["wall"] for x in s["Server start"]]
            notes.append(f"15: from Server(...) to slapd answering an anonymous bind: the "
                         f"configuration written, {SERVER_START_ENTRIES} entries loaded by "
                         f"slapadd, slapd started; from {_si(min(walls), 's')} to "
                         f"{_si(max(walls), 's')} over the rounds.")
        if "ldif.read" in s:
            x = s["ldif.read"]
            rates = [y["rate"] for y in x]
            notes.append(f"17: slapcat's file of a third server ({o.ldif_entries + 2:,} entries, "
                         f"{_mib(x[0]['bytes'])}, made before the rounds), read by "
                         f"ldap.ldif.read with each record dropped as the next is taken; from "
                         f"{min(rates):,.0f} to {max(rates):,.0f} records/s over the rounds, "
                         f"client CPU {_median(x, 'user') + _median(x, 'sys'):.2f} s; the "
                         f"memory is the worker's peak resident growth during the read.")
        if "add_s large value" in s:
            x = s["add_s large value"]
            notes.append(f"21: add_s timed from the call to its answer on a connection already "
                         f"bound, the value made before the baseline; client CPU "
                         f"{_median(x, 'user') + _median(x, 'sys'):.3f} s; ldapmodify's time "
                         f"includes its process start, reading and decoding the LDIF, connect "
                         f"and bind. The entry is deleted after each (not timed).")
        if "start call lock" in s:
            x = s["start call lock"]
            notes.append(f"22: conn.search with a filter of {x[0]['filter_bytes']:,} bytes "
                         f"({x[0]['terms']:,} equality terms under one OR) took "
                         f"{_si(_median(x, 'wall'), 's')} to return; the figure is the largest "
                         f"gap between two ticks of a thread sleeping 1 ms at a time that "
                         f"overlaps the call.")
        if "sync_iter refresh" in s:
            x, ref = s["sync_iter refresh"], s.get("search_iter, row 28")
            notes.append(
                f"28: a third slapd with row 1's people and the syncprov overlay (session log "
                f"and checkpoint), read by sync_iter (refreshOnly, no cookie: every entry an "
                f"\"add\" with its entryUUID, then \"refreshed\") and by search_iter in turns, "
                f"each event or entry dropped as the next is taken; client CPU "
                f"{_median(x, 'user') + _median(x, 'sys'):.3f} s"
                + (f" (search_iter {_median(ref, 'user') + _median(ref, 'sys'):.3f} s)"
                   if ref else "") + ".")
        if "sync latency" in s:
            x = s["sync latency"]
            notes.append(
                f"29: on 28's server, a sync_iter(persist=True) on a thread of its own and "
                f"{o.changes:,} modify_s of one attribute from another connection, each awaited "
                f"at the iterator before the next; the largest {_si(_median(x, 'max'), 's')} "
                f"(median over the rounds); {_median(x, 'early'):.0f} events (median) reached "
                f"the iterator before modify_s returned and count as 0; "
                f"{_median(x, 'ops') / _median(x, 'wall'):,.0f} changes/s end to end.")
        notes.append("Ratios are our median over the reference's median; in each round the "
                     "compared commands alternate which goes first.")
        if "search_s logger at INFO" in s and "search_s logging disabled" in s:
            x = s["search_s logger at INFO"]
            check = statistics.median(r["check"] for r in x)
            per_op = 1 / _median(s["search_s logging disabled"], "rate")
            notes.append(
                f"26: with both loggers off for DEBUG an operation makes two level checks "
                f"(\"ldap\" and \"ldap.protocol\", each answered from logging's own cache): "
                f"one costs {check * 1e9:.0f} ns called from Python (the module's call from C "
                f"is cheaper), {2 * check / per_op:.2%} of a base search_s "
                f"({_si(per_op, 's')}).")
        return notes


def parse_args(argv):
    cores = _cores()
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5, help="rounds; medians are reported (5)")
    p.add_argument("--entries", type=int, default=20000, help="people under ou=Bench (20000)")
    p.add_argument("--ops", type=int, default=5000, help="searches in workloads 2 and 3 (5000)")
    p.add_argument("--inflight", type=int, default=1000,
                   help="asynchronous searches in flight in workload 4 (1000)")
    p.add_argument("--threads", type=int, default=max(1, min(8, cores // 2)),
                   help="threads in workload 3 (min(8, cores/2))")
    p.add_argument("--stream-entries", type=int, default=200000,
                   help="people on row 11's second server (200000)")
    p.add_argument("--awaited", type=int, default=2000,
                   help="sequential awaited searches in workload 13 (2000)")
    p.add_argument("--batches", type=int, default=10,
                   help="rounds of the in-flight searches while row 14's ticker runs (10)")
    p.add_argument("--timeout", type=float, default=600.0,
                   help="seconds one measurement may take before it counts as failed (600)")
    p.add_argument("--ldif-entries", type=int, default=200000,
                   help="people in row 17's slapcat file (200000)")
    p.add_argument("--large-value", type=int, default=64 << 20,
                   help="bytes of row 21's value (64 MiB)")
    p.add_argument("--large-filter", type=int, default=16 << 20,
                   help="bytes of row 22's filter (16 MiB)")
    p.add_argument("--changes", type=int, default=1000,
                   help="modifies watched by row 29's persisting search (1000)")
    p.add_argument("--only", type=lambda text: {int(n) for n in text.split(",")},
                   help="run only these rows, e.g. 1,7,19 (the rounds of the workloads they "
                        "need; 17 alone needs no rounds)")
    p.add_argument("--quick", action="store_true",
                   help="a smoke run: a few entries and searches, one round")
    p.add_argument("--output", help="folder for results.md and results.png "
                   "(default: bench/; with --quick, none unless given)")
    opts = p.parse_args(argv)
    if opts.quick:
        opts.entries, opts.rounds, opts.ops, opts.inflight = 20, 1, 40, 40
        opts.stream_entries, opts.awaited, opts.batches = 200, 40, 2
        opts.ldif_entries = 200
        opts.large_value, opts.large_filter = 1 << 20, 1 << 20
        opts.changes = 20
        opts.timeout = min(opts.timeout, 120.0)
    if opts.output is None and not opts.quick:
        opts.output = BENCH
    if opts.only is not None and not opts.only <= ROWS:
        p.error(f"--only takes the table's row numbers: {', '.join(map(str, sorted(ROWS)))}")
    for name in ("rounds", "entries", "ops", "inflight", "threads", "stream_entries", "awaited",
                 "batches", "ldif_entries", "changes"):
        if getattr(opts, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    opts.cores = cores
    opts.idle = 0.1 if opts.quick else 0.5
    return opts


def _stop_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def main(argv=None):
    opts = parse_args(argv)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _stop_on_signal)
    started = datetime.datetime.now().astimezone()
    # Bound connections may have more than --inflight requests waiting (row 24's reference, which
    # sends them all at once); anonymous ones keep slapd's default of 100. Row 21's value and row
    # 22's filter come in one message each, past slapd's own bound on what it reads.
    incoming = max(opts.large_value, opts.large_filter) * 2 + (1 << 20)
    server = Slapd(ldif=BASE_LDIF + "\n" + generate_people_ldif(opts.entries, container="ou=Bench"),
                   overlays=["sssvlv"],
                   tls=True,
                   extra_config=f"conn_max_pending_auth {max(1000, 2 * opts.inflight)}\n"
                                f"sockbuf_max_incoming_auth {incoming}\n")
    server.maxsize = max(Slapd.maxsize, 16 * opts.large_value + 2**28)
    bench = Bench(opts, server)
    info = None
    begin = time.perf_counter()
    try:
        try:
            server.start()
        except Exception as e:
            bench.failed["server"] = f"slapd did not start: {str(e).strip().splitlines()[0]}"
        else:
            print(f"slapd on {server.uri} with {opts.entries:,} people; {opts.rounds} round(s)",
                  file=sys.stderr, flush=True)
            if opts.only is None:
                info = bench.prepare()
                bench.rounds()
                bench.diagnostics()
                bench.streaming()
                bench.syncing()
            elif opts.only - ALONE:
                info = bench.prepare()
                bench.rounds()
                if opts.only & {11, 23}:
                    bench.streaming()
                if opts.only & {28, 29}:
                    bench.syncing()
            if opts.only is None or 17 in opts.only:
                bench.ldif_reading()
    finally:
        server.stop()
    elapsed = time.perf_counter() - begin

    rows = [row for row in bench.rows() if opts.only is None or row.number in opts.only]
    if "server" in bench.failed:
        for row in rows:
            row.error = bench.failed["server"]
    meta = [
        ("Date", started.strftime("%Y-%m-%d %H:%M %Z")),
        ("Machine", f"{opts.cores} cores, {platform.system()} {platform.release()}, "
                    f"{platform.machine()}"),
        ("Entries", f"{opts.entries:,} people under {BASE} (12 attribute types, 15 values "
                    f"each), {opts.entries + 1:,} entries with the container"),
        ("Rounds", f"{opts.rounds} (medians)"),
        ("Threads in row 3", f"T = {opts.threads}"),
        ("Row 11", f"{opts.stream_entries:,} people under {BASE} on a second server, "
                   f"{opts.stream_entries + 1:,} entries with the container"),
        ("Rows 12 to 14", f"ldap.aio on the standard event loop; {opts.inflight:,} searches "
                          f"in flight (12, 14), {opts.awaited:,} awaited one by one (13), "
                          f"{opts.batches} rounds of them under row 14's ticker"),
        ("Module", (f"{info['module']} ({info['version']}), Python {info['python']}"
                    if info else f"did not import: {bench.failed.get('info', '?')}")
         + (f"; {bench.module_note}" if bench.module_note else "")),
        ("Run time", f"{elapsed:.0f} s"),
    ]
    text = report.table(rows)
    print(text)
    if opts.output:
        md_path, png_path = report.save(
            rows, meta, bench.details(), bench.notes(), opts.output,
            f"ldap module benchmarks, {opts.entries:,} entries, {opts.rounds} rounds, "
            f"{started:%Y-%m-%d}")
        print(f"\nwritten: {md_path}" + (f", {png_path}" if png_path else ""), file=sys.stderr)
    for row in rows:
        if row.error:
            print(f"row {row.number} failed: {row.error}", file=sys.stderr)
    return 1 if any(row.error for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
