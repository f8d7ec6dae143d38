"""One measurement in a process of its own; run.py starts it and reads one JSON line back.

    echo '{"kind": "search_all", "host": ..., "port": ..., ...}' | worker.py

A fresh process per measurement keeps the memory and CPU figures of one run apart from the
others', and a crash or a hang in the module costs one row, not the whole run.  Every kind checks
the answers it times, so a failing search is never reported as a fast one.
"""

import asyncio
import gc
import json
import os
import resource
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(1, ROOT)

import wire  # noqa: E402  (bench/ is this script's folder, first on sys.path)


def _cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime, usage.ru_stime


def _peak_rss():
    """This process image's resident high-water mark, in bytes.

    ru_maxrss is no good here: Linux carries it over from the parent through fork and exec,
    so a child of the runner (which holds the generated LDIF) would start at the runner's
    peak.  VmHWM belongs to this image alone."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024   # KiB on Linux


def _reset_peak_rss():
    """Bring the high-water mark down to what is resident now, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def _timed(run):
    user0, sys0 = _cpu()
    start = time.perf_counter()
    value = run()
    wall = time.perf_counter() - start
    user1, sys1 = _cpu()
    return value, {"wall": wall, "user": user1 - user0, "sys": sys1 - sys0}


def _dns(cfg, count, offset=0):
    """`count` entry DNs, cycling through the generated people from `offset` on."""
    people, base = cfg["people"], cfg["base"]
    return [f"uid=user{(offset + i) % people:06d},{base}" for i in range(count)]


def _import_ldap():
    start = time.perf_counter()
    import ldap
    return ldap, time.perf_counter() - start


def _connect(ldap, cfg):
    """A connection bound as the root DN: over ldaps, verifying the server's certificate, when
    the settings ask for TLS, else in clear."""
    start = time.perf_counter()
    if cfg.get("tls") == "starttls":
        conn = ldap.open(cfg["host"], cfg["port"], cafile=cfg["cafile"])
        conn.start_tls_s()
        if not (conn.tls_info() or {}).get("verified"):
            raise AssertionError(f"the StartTLS connection is not verified: {conn.tls_info()!r}")
    elif cfg.get("tls"):
        conn = ldap.open(cfg["ldaps_uri"], cafile=cfg["cafile"])
        if not (conn.tls_info() or {}).get("verified"):
            raise AssertionError(f"the ldaps connection is not verified: {conn.tls_info()!r}")
    else:
        conn = ldap.open(cfg["host"], cfg["port"])
    conn.simple_bind_s(cfg["root_dn"], cfg["root_pw"])
    return conn, time.perf_counter() - start


def _check_single(answer, dn):
    if len(answer) != 1 or answer[0][0] != dn:
        raise AssertionError(f"base search of {dn!r} answered {answer!r:.200}")


# ---------------------------------------------------------------------------

def info(cfg):
    ldap, import_time = _import_ldap()
    try:
        import uvloop
        uvloop_version = getattr(uvloop, "__version__", "?")
    except ImportError:
        uvloop_version = None
    return {"module": ldap.__file__, "version": getattr(ldap, "__version__", "?"),
            "python": sys.version.split()[0], "import": import_time, "uvloop": uvloop_version}


def search_all(cfg):
    """Workload 1, and the memory and CPU figures of workloads 5 and 6 from the same run; over
    ldaps, workload 7."""
    ldap, import_time = _import_ldap()
    conn, connect_time = _connect(ldap, cfg)
    tls = conn.tls_info() if cfg.get("tls") else None
    if not cfg.get("gc", True):
        gc.disable()
    if cfg.get("trace"):
        import tracemalloc
        tracemalloc.start()
    _reset_peak_rss()
    rss_before = _peak_rss()
    if cfg.get("sort"):
        from ldap.controls import Sort
        sort = [Sort([cfg["sort"]], critical=True)]
        answer, times = _timed(lambda: conn.search_s(cfg["base"], ldap.SCOPE_SUBTREE,
                                                     "(objectClass=*)", controls=sort))
    else:
        answer, times = _timed(lambda: conn.search_s(cfg["base"], ldap.SCOPE_SUBTREE,
                                                     "(objectClass=*)"))
    rss_after = _peak_rss()
    traced = None
    if cfg.get("trace"):
        import tracemalloc
        traced = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    values = sum(len(v) for _, attrs in answer for v in attrs.values())
    if len(answer) != cfg["expect"]:
        raise AssertionError(f"search_s returned {len(answer)} entries, not {cfg['expect']}")
    start = time.perf_counter()
    del answer
    release_time = time.perf_counter() - start
    conn.unbind_s()
    return dict(times, entries=cfg["expect"], values=values, rss_before=rss_before,
                rss_after=rss_after, rss_growth=rss_after - rss_before, traced_peak=traced,
                import_=import_time, connect=connect_time, release=release_time, tls=tls)


def iter_all(cfg):
    """Workloads 10 and 11: every entry under the base taken through search_iter (pages of
    `page_size` when that is given) and dropped as the next one comes, measured as search_all
    measures search_s."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    page_size = cfg.get("page_size", 0)
    _reset_peak_rss()
    rss_before = _peak_rss()

    def run():
        count = values = 0
        for _, attrs in conn.search_iter(cfg["base"], ldap.SCOPE_SUBTREE, "(objectClass=*)",
                                         None, 0, page_size):
            count += 1
            values += len(attrs)
        return count, values

    (count, values), times = _timed(run)
    rss_after = _peak_rss()
    if count != cfg["expect"]:
        raise AssertionError(f"search_iter yielded {count} entries, not {cfg['expect']}")
    conn.unbind_s()
    return dict(times, entries=count, attributes=values, rss_before=rss_before,
                rss_after=rss_after, rss_growth=rss_after - rss_before, page_size=page_size)


def sync_all(cfg):
    """Workload 28: every entry under the base through sync_iter, a refresh from no cookie
    (refreshOnly), each event dropped as the next comes; measured as iter_all measures
    search_iter."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    _reset_peak_rss()
    rss_before = _peak_rss()

    def run():
        count = values = 0
        events = conn.sync_iter(cfg["base"], ldap.SCOPE_SUBTREE, "(objectClass=*)", None)
        for event in events:
            if event.kind == "add":
                count += 1
                values += len(event.attrs)
            elif event.kind != "refreshed":
                raise AssertionError(f"a refresh from nothing yielded {event.kind!r}")
        return count, values, events.cookie

    (count, values, cookie), times = _timed(run)
    rss_after = _peak_rss()
    if count != cfg["expect"]:
        raise AssertionError(f"sync_iter yielded {count} entries, not {cfg['expect']}")
    if not cookie:
        raise AssertionError("the refresh ended without a cookie")
    conn.unbind_s()
    return dict(times, entries=count, attributes=values, rss_before=rss_before,
                rss_after=rss_after, rss_growth=rss_after - rss_before)


def sync_latency(cfg):
    """Workload 29: a persisting sync_iter on a thread of its own, and another connection
    modifying `changes` entries one after the other, each change awaited at the iterator
    before the next is made; per change, the time from modify_s's return to the event's
    arrival (an event there first counts as 0)."""
    ldap, _ = _import_ldap()
    watcher, _ = _connect(ldap, cfg)
    writer, _ = _connect(ldap, cfg)
    changes = cfg["changes"]
    targets = _dns(cfg, changes)
    stamp = f"{os.getpid()}-{time.time():.0f}"
    arrived = [None] * changes
    ready, cond, failure = threading.Event(), threading.Condition(), []
    events = watcher.sync_iter(cfg["base"], ldap.SCOPE_SUBTREE, "(objectClass=*)",
                               ["description"], persist=True, timeout=60)

    def watch():
        try:
            for event in events:
                if event.kind == "refreshed":
                    ready.set()
                    continue
                values = event.attrs.get("description", [])
                if event.kind != "modify" or not values:
                    continue
                tag, _, number = values[0].decode().rpartition(" ")
                if tag != stamp:
                    continue
                with cond:
                    arrived[int(number)] = time.perf_counter()
                    cond.notify_all()
                if int(number) == changes - 1:
                    return
        except Exception as e:      # reported by the main thread
            failure.append(e)
            ready.set()
            with cond:
                cond.notify_all()

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    if not ready.wait(120) or failure:
        raise AssertionError(f"the persisting search did not refresh: {failure}")
    returned = []
    user0, sys0 = _cpu()
    start = time.perf_counter()
    for i, dn in enumerate(targets):
        writer.modify_s(dn, [(ldap.MOD_REPLACE, "description", [f"{stamp} {i}".encode()])])
        returned.append(time.perf_counter())
        with cond:
            if not cond.wait_for(lambda: arrived[i] is not None or failure, timeout=10):
                raise AssertionError(f"change {i} did not reach the iterator within 10 s")
        if failure:
            raise AssertionError(f"the persisting search failed: {failure[0]!r}")
    wall = time.perf_counter() - start
    user1, sys1 = _cpu()
    thread.join(10)
    events.close()
    latencies = sorted(max(0.0, a - r) for a, r in zip(arrived, returned))
    early = sum(1 for a, r in zip(arrived, returned) if a < r)
    writer.unbind_s()
    watcher.unbind_s()
    return {"wall": wall, "user": user1 - user0, "sys": sys1 - sys0, "ops": changes,
            "median": statistics.median(latencies),
            "p95": latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))],
            "max": latencies[-1], "early": early}


def stream_drop(cfg):
    """Workload 1 read one message at a time with result(msgid, 0), each dropped at once: the
    library's and the wire's share of 1, without the cost of keeping the whole answer."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    _reset_peak_rss()
    rss_before = _peak_rss()

    def run():
        msgid = conn.search(cfg["base"], ldap.SCOPE_SUBTREE, "(objectClass=*)")
        count = 0
        while True:
            kind, entries = conn.result(msgid, 0)
            count += len(entries)
            if kind != "RES_SEARCH_ENTRY":
                return kind, count

    (kind, count), times = _timed(run)
    rss_growth = _peak_rss() - rss_before
    if kind != "RES_SEARCH_RESULT" or count != cfg["expect"]:
        raise AssertionError(f"result() ended with {kind!r} after {count} entries")
    conn.unbind_s()
    return dict(times, entries=count, rss_growth=rss_growth)


def _logging_at(level):
    """Workload 26: the "ldap" logger enabled at `level`, its records written to /dev/null;
    also what one of the level checks each operation makes costs, called from Python."""
    import logging
    import timeit
    logger = logging.getLogger("ldap")
    handler = logging.StreamHandler(open(os.devnull, "w"))
    logger.addHandler(handler)
    logger.setLevel(getattr(logging, level.upper()))
    check = logger.isEnabledFor
    calls = 200_000
    return min(timeit.repeat(lambda: check(10), number=calls, repeat=3)) / calls


def sequential(cfg):
    """Workload 2 (and the sequential reference of workload 4): one search_s after another;
    over ldaps, workload 9."""
    ldap, _ = _import_ldap()
    check = _logging_at(cfg["logging"]) if cfg.get("logging") else None
    conn, _ = _connect(ldap, cfg)
    search_s, base = conn.search_s, ldap.SCOPE_BASE
    for dn in _dns(cfg, cfg["warmup"], offset=cfg["ops"]):
        _check_single(search_s(dn, base, "(objectClass=*)"), dn)
    names = _dns(cfg, cfg["ops"])

    def run():
        for dn in names:
            answer = search_s(dn, base, "(objectClass=*)")
            if len(answer) != 1:
                _check_single(answer, dn)

    _, times = _timed(run)
    conn.unbind_s()
    result = dict(times, ops=len(names), rate=len(names) / times["wall"])
    if check is not None:
        result["check"] = check
    return result


def _prepared(raw, cfg, offset=0):
    """Binds the raw connection, warms it up with searches of their own, and gives back the
    encoded base searches to time: the bytes are built before any clock starts."""
    ops, warmup = cfg["ops"], cfg["warmup"]
    raw.bind(1, cfg["root_dn"], cfg["root_pw"])
    warm = [wire.search_request(2 + i, dn, wire.SCOPE_BASE)
            for i, dn in enumerate(_dns(cfg, warmup, offset=offset + ops))]
    raw.search_each(warm, 2)
    return [wire.search_request(2 + warmup + i, dn, wire.SCOPE_BASE)
            for i, dn in enumerate(_dns(cfg, ops, offset=offset))]


def raw_sequential(cfg):
    """Workload 2's reference: the same requests, prepared bytes, over a bare socket."""
    ops = cfg["ops"]
    with wire.RawConnection(cfg["host"], cfg["port"]) as raw:
        requests = _prepared(raw, cfg)
        received, times = _timed(lambda: raw.search_each(requests, 2))
    return dict(times, ops=ops, rate=ops / times["wall"], bytes=received)


def raw_parallel_member(cfg):
    """One of several processes running the raw loop at once: the server's own scaling."""
    ops = cfg["ops"]
    offset = cfg.get("offset", 0)
    with wire.RawConnection(cfg["host"], cfg["port"]) as raw:
        requests = _prepared(raw, cfg, offset)
        while time.time() < cfg["start_at"]:
            time.sleep(0.001)
        start = time.time()
        raw.search_each(requests, 2)
        end = time.time()
    return {"start": start, "end": end, "ops": ops}


def raw_pipelined(cfg):
    """Workload 4's ceiling: every prepared request sent (by a second thread, so a full
    socket can never stall the reader), every answer framed as it comes."""
    ops = cfg["ops"]
    with wire.RawConnection(cfg["host"], cfg["port"]) as raw:
        requests = _prepared(raw, cfg)
        failures = []

        def send():
            try:
                for request in requests:
                    raw.sock.sendall(request)
            except OSError as e:
                failures.append(repr(e))

        def run():
            sender = threading.Thread(target=send)
            sender.start()
            # Answers may interleave (the server works on several at once), so only the
            # totals are checked: every request's entry comes before its own done.
            messages = 0
            for _ in requests:
                count, _, code = raw.read_answer()
                if code != 0:
                    raise AssertionError(f"a search answered result code {code}")
                messages += count
            sender.join()
            if messages != 2 * len(requests):
                raise AssertionError(f"{len(requests)} searches answered {messages} messages")

        _, times = _timed(run)
    if failures:
        raise AssertionError("; ".join(failures))
    return dict(times, ops=ops, rate=ops / times["wall"])


def raw_size(cfg):
    """The whole answer of workload 1 over a bare socket: its size in bytes, and its time."""
    with wire.RawConnection(cfg["host"], cfg["port"]) as raw:
        raw.bind(1, cfg["root_dn"], cfg["root_pw"])
        request = wire.search_request(2, cfg["base"], wire.SCOPE_SUBTREE)

        def run():
            raw.sock.sendall(request)
            return raw.read_answer()

        (messages, size, code), times = _timed(run)
    if code != 0 or messages != cfg["expect"] + 1:
        raise AssertionError(f"raw search answered {messages} messages with result code {code}")
    return dict(times, messages=messages, bytes=size)


def threads(cfg):
    """Workload 3: T threads, each on its own connection, each running workload 2 in full."""
    ldap, _ = _import_ldap()
    count, ops = cfg["threads"], cfg["ops"]
    conns = [_connect(ldap, cfg)[0] for _ in range(count)]
    stride = max(1, cfg["people"] // count)
    barrier = threading.Barrier(count + 1)
    failures, spans = [], [None] * count

    def member(index):
        conn = conns[index]
        names = _dns(cfg, ops, offset=index * stride)
        search_s, base = conn.search_s, ldap.SCOPE_BASE
        try:
            for dn in _dns(cfg, cfg["warmup"], offset=index * stride + ops):
                _check_single(search_s(dn, base, "(objectClass=*)"), dn)
        except BaseException as e:          # the barrier must still be met
            failures.append(repr(e))
        barrier.wait()
        start = time.perf_counter()
        try:
            for dn in names:
                answer = search_s(dn, base, "(objectClass=*)")
                if len(answer) != 1:
                    _check_single(answer, dn)
        except BaseException as e:
            failures.append(repr(e))
        spans[index] = time.perf_counter() - start

    workers = [threading.Thread(target=member, args=(i,)) for i in range(count)]
    for w in workers:
        w.start()

    def run():
        barrier.wait()
        for w in workers:
            w.join()

    _, times = _timed(run)
    for conn in conns:
        conn.unbind_s()
    if failures:
        raise AssertionError("; ".join(failures))
    total = count * ops
    return dict(times, ops=total, threads=count, rate=total / times["wall"],
                slowest=max(spans), fastest=min(spans))


def pool_threads(cfg):
    """Row 25: `threads` threads sharing one ConnectionPool(size=`size`), a loan per base
    search, as many searches in all as its reference (`size` threads on connections of their
    own, `ops` each, the kind above). The pool's connections are opened and bound before the
    clock starts, as the reference's are."""
    ldap, _ = _import_ldap()
    count, size, ops = cfg["threads"], cfg["size"], cfg["ops"]
    per_thread = size * ops // count
    root_dn, root_pw = cfg["root_dn"], cfg["root_pw"]
    pool = ldap.ConnectionPool(cfg["host"], cfg["port"], size=size,
                               bind=lambda conn: conn.simple_bind_s(root_dn, root_pw))
    leases = [pool.connection() for _ in range(size)]
    for lease in leases:
        lease.__enter__()
    for lease in leases:
        lease.__exit__(None, None, None)
    if pool.count != size:
        raise AssertionError(f"the pool opened {pool.count} connections, not {size}")
    stride = max(1, cfg["people"] // count)
    barrier = threading.Barrier(count + 1)
    failures = []

    def member(index):
        names = _dns(cfg, per_thread, offset=index * stride)
        base = ldap.SCOPE_BASE
        try:
            for dn in _dns(cfg, max(1, cfg["warmup"] // 4), offset=index * stride + per_thread):
                with pool.connection() as conn:
                    _check_single(conn.search_s(dn, base, "(objectClass=*)"), dn)
        except BaseException as e:          # the barrier must still be met
            failures.append(repr(e))
        barrier.wait()
        try:
            for dn in names:
                with pool.connection() as conn:
                    answer = conn.search_s(dn, base, "(objectClass=*)")
                if len(answer) != 1:
                    _check_single(answer, dn)
        except BaseException as e:
            failures.append(repr(e))

    workers = [threading.Thread(target=member, args=(i,)) for i in range(count)]
    for w in workers:
        w.start()

    def run():
        barrier.wait()
        for w in workers:
            w.join()

    _, times = _timed(run)
    opened = pool.count
    pool.close()
    if failures:
        raise AssertionError("; ".join(failures[:3]))
    if opened > size:
        raise AssertionError(f"the pool held {opened} connections, past its size {size}")
    total = count * per_thread
    return dict(times, ops=total, threads=count, rate=total / times["wall"])


def asynchronous(cfg):
    """Workload 4: every search sent first, then each answer collected by its message id."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    base = ldap.SCOPE_BASE
    for dn in _dns(cfg, cfg["warmup"], offset=cfg["ops"]):
        _check_single(conn.search_s(dn, base, "(objectClass=*)"), dn)
    names = _dns(cfg, cfg["ops"])
    phases = {}

    def run():
        search, result = conn.search, conn.result
        start = time.perf_counter()
        msgids = [search(dn, base, "(objectClass=*)") for dn in names]
        phases["send"] = time.perf_counter() - start
        answers = [result(msgid) for msgid in msgids]
        phases["collect"] = time.perf_counter() - start - phases["send"]
        return answers

    answers, times = _timed(run)
    for dn, (kind, entries) in zip(names, answers):
        if kind != "RES_SEARCH_RESULT":
            raise AssertionError(f"result() answered {kind!r} for {dn!r}")
        _check_single(entries, dn)
    conn.unbind_s()
    return dict(times, ops=len(names), rate=len(names) / times["wall"], **phases)


# -- ldap.aio -----------------------------------------------------------------

def _run_loop(main, loop_name):
    """main() on a fresh event loop: the standard one, or uvloop's when `loop_name` says so."""
    if loop_name == "uvloop":
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        return loop.run_until_complete(main())
    finally:
        try:
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


async def _timed_async(run):
    user0, sys0 = _cpu()
    start = time.perf_counter()
    value = await run()
    wall = time.perf_counter() - start
    user1, sys1 = _cpu()
    return value, {"wall": wall, "user": user1 - user0, "sys": sys1 - sys0}


async def _aio_connect(aio, cfg):
    """Bound as the root DN unless the settings say anonymous; "window" is open's
    max_outstanding when given (None lifts the window)."""
    start = time.perf_counter()
    options = {"max_outstanding": cfg["window"]} if "window" in cfg else {}
    conn = await aio.open(cfg["host"], cfg["port"], **options)
    if not cfg.get("anonymous"):
        await conn.simple_bind(cfg["root_dn"], cfg["root_pw"])
    return conn, time.perf_counter() - start


async def _gathered(conn, scope, names):
    """One base search per name, all started at once on `conn`; each answer checked."""
    search = conn.search
    answers = await asyncio.gather(*(search(dn, scope, "(objectClass=*)") for dn in names))
    for dn, answer in zip(names, answers):
        _check_single(answer, dn)


def _import_aio():
    ldap, _ = _import_ldap()
    import ldap.aio
    return ldap, ldap.aio


def aio_gathered(cfg):
    """Workload 12: as workload 4, on one ldap.aio connection: every search started at once
    with asyncio.gather, every answer awaited there. Workload 24 runs it anonymously (the
    server's default limit on waiting requests), and without the window on a bound connection
    the server lets have more waiting."""
    ldap, aio = _import_aio()
    base = ldap.SCOPE_BASE
    names = _dns(cfg, cfg["ops"])

    async def main():
        conn, connect_time = await _aio_connect(aio, cfg)
        await _gathered(conn, base, _dns(cfg, cfg["warmup"], offset=cfg["ops"]))
        _, times = await _timed_async(lambda: _gathered(conn, base, names))
        await conn.unbind()
        return dict(times, connect=connect_time)

    times = _run_loop(main, cfg.get("loop"))
    return dict(times, ops=len(names), rate=len(names) / times["wall"],
                loop=cfg.get("loop") or "asyncio")


def aio_sequential(cfg):
    """Workload 13: one task awaiting one base search after another on an ldap.aio
    connection, as workload 2 runs search_s."""
    ldap, aio = _import_aio()
    base = ldap.SCOPE_BASE
    names = _dns(cfg, cfg["ops"])

    async def main():
        conn, _ = await _aio_connect(aio, cfg)
        search = conn.search
        for dn in _dns(cfg, cfg["warmup"], offset=cfg["ops"]):
            _check_single(await search(dn, base, "(objectClass=*)"), dn)

        async def run():
            for dn in names:
                answer = await search(dn, base, "(objectClass=*)")
                if len(answer) != 1:
                    _check_single(answer, dn)

        _, times = await _timed_async(run)
        await conn.unbind()
        return times

    times = _run_loop(main, cfg.get("loop"))
    return dict(times, ops=len(names), rate=len(names) / times["wall"],
                loop=cfg.get("loop") or "asyncio")


TICK = 0.001


async def _ticks(stop, gaps):
    """Sleeps TICK at a time until `stop` is set, keeping each time between two wake-ups with
    the moment it ended."""
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(TICK)
        now = time.perf_counter()
        gaps.append((now - last, now))
        last = now


def _gap_figures(gaps):
    ordered = sorted(gap for gap, _ in gaps)
    return {"max_gap": ordered[-1], "p99_gap": ordered[int(0.99 * (len(ordered) - 1))],
            "ticks": len(ordered)}


async def _yield_once():
    await asyncio.sleep(0)


def aio_latency(cfg):
    """Workload 14: a ticker task sleeping 1 ms at a time, and the largest gap between its
    ticks while `batches` rounds of gathered base searches (`ops` in flight at once) run on
    one ldap.aio connection; first the same ticker on the idle loop, as the floor."""
    ldap, aio = _import_aio()
    base = ldap.SCOPE_BASE
    batches = cfg.get("batches", 1)
    names = _dns(cfg, cfg["ops"])

    async def ticking(work):
        stop, gaps = asyncio.Event(), []
        ticker = asyncio.ensure_future(_ticks(stop, gaps))
        await asyncio.sleep(10 * TICK)          # the ticker is under way before the work starts
        try:
            await work()
        finally:
            stop.set()
            await ticker
        return gaps

    async def main():
        conn, _ = await _aio_connect(aio, cfg)
        await _gathered(conn, base, _dns(cfg, cfg["warmup"], offset=cfg["ops"]))
        idle = await ticking(lambda: asyncio.sleep(cfg.get("idle", 0.5)))
        starts = []

        async def searches():
            for _ in range(batches):
                starts.append(time.perf_counter())
                await _gathered(conn, base, names)

        (gaps, times) = await _timed_async(lambda: ticking(searches))
        await conn.unbind()

        # The loop's own share: as many coroutines gathered in the same way, each yielding
        # once where a search awaits its answer, and no I/O at all.
        async def yields():
            for _ in range(batches):
                await asyncio.gather(*(_yield_once() for _ in names))

        floor = await ticking(yields)
        return idle, gaps, starts, floor, times

    idle, gaps, starts, floor, times = _run_loop(main, cfg.get("loop"))
    worst, ended = max(gaps)
    since_start = ended - max((t for t in starts if t <= ended), default=starts[0])
    total = batches * len(names)
    return dict(times, **_gap_figures(gaps), idle_max_gap=_gap_figures(idle)["max_gap"],
                idle_p99_gap=_gap_figures(idle)["p99_gap"],
                floor_max_gap=_gap_figures(floor)["max_gap"], max_gap_since_batch=since_start,
                ops=total, batches=batches, rate=total / times["wall"])


def text_tools(cfg):
    """Row 16: ldap.filter.build and ldap.dn.parse called back to back on typical inputs (a
    user name into a search template; an entry's DN of four RDNs); no server involved."""
    import ldap.dn
    import ldap.filter
    calls = cfg["calls"]
    template = "(&(objectClass=inetOrgPerson)(uid={}))"
    names = [f"user{i:06d}" for i in range(1000)] * max(1, calls // 1000)
    dns = [f"uid={name},ou=People,dc=example,dc=com" for name in names[:1000]] * max(1, calls // 1000)
    if ldap.filter.build(template, "a*(b)") != "(&(objectClass=inetOrgPerson)(uid=a\\2a\\28b\\29))":
        raise AssertionError("ldap.filter.build gives a wrong filter")
    if ldap.dn.parse(dns[0]) != [[("uid", "user000000")], [("ou", "People")],
                                 [("dc", "example")], [("dc", "com")]]:
        raise AssertionError("ldap.dn.parse gives wrong RDNs")
    build, parse = ldap.filter.build, ldap.dn.parse

    def run_build():
        for name in names:
            build(template, name)

    def run_parse():
        for dn in dns:
            parse(dn)

    gc.collect()
    _, build_times = _timed(run_build)
    _, parse_times = _timed(run_parse)
    return {**{key: build_times[key] + parse_times[key] for key in ("wall", "user", "sys")},
            "ops": len(names) + len(dns),
            "build_rate": len(names) / build_times["wall"],
            "parse_rate": len(dns) / parse_times["wall"]}


def search_entries(cfg):
    """Row 18: search_s of every entry under the base, each item built by entry=ldap.Entry when
    cfg["entry"] is true, else the plain (dn, attrs) tuples; timed as search_all times it."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    keywords = {"entry": ldap.Entry} if cfg.get("entry") else {}
    answer, times = _timed(lambda: conn.search_s(cfg["base"], ldap.SCOPE_SUBTREE,
                                                 "(objectClass=*)", **keywords))
    if len(answer) != cfg["expect"]:
        raise AssertionError(f"search_s returned {len(answer)} entries, not {cfg['expect']}")
    if cfg.get("entry") and not isinstance(answer[0], ldap.Entry):
        raise AssertionError("entry=ldap.Entry gave no ldap.Entry")
    del answer
    conn.unbind_s()
    return dict(times, entries=cfg["expect"])


def ldif_read(cfg):
    """Workload 17: every record of a slapcat file read through ldap.ldif.read, each dropped as
    the next is taken; the peak resident size as search_all measures it, from a baseline with
    the module imported."""
    import ldap.ldif
    _reset_peak_rss()
    rss_before = _peak_rss()

    def run():
        count = values = 0
        for _, attrs in ldap.ldif.read(cfg["path"]):
            count += 1
            values += len(attrs)
        return count, values

    (count, values), times = _timed(run)
    rss_after = _peak_rss()
    if count != cfg["expect"]:
        raise AssertionError(f"ldif.read gave {count} records, not {cfg['expect']}")
    return dict(times, records=count, attributes=values, rate=count / times["wall"],
                bytes=os.path.getsize(cfg["path"]), rss_before=rss_before, rss_after=rss_after,
                rss_growth=rss_after - rss_before)


def _ldaps_address(cfg):
    from urllib.parse import urlsplit
    parts = urlsplit(cfg["ldaps_uri"])
    return parts.hostname, parts.port or 636


def tls_connects(cfg):
    """Workload 20: `count` times open over ldaps (verifying the server), bind, unbind."""
    ldap, _ = _import_ldap()
    count = cfg["count"]

    def run():
        for _ in range(count):
            conn, _ = _connect(ldap, cfg)
            conn.unbind_s()

    run()  # the first open pays for loading OpenSSL's tables, as the raw client's does
    _, times = _timed(run)
    return dict(times, count=count, rate=count / times["wall"])


def raw_tls_connects(cfg):
    """Workload 20's reference: Python's ssl over a socket, one SSLContext made before the clock
    starts, a hand-encoded simple bind (its answer framed and its code checked) and unbind."""
    import socket
    import ssl
    count = cfg["count"]
    host, port = _ldaps_address(cfg)
    bind = wire.bind_request(1, cfg["root_dn"], cfg["root_pw"])
    unbind = wire.unbind_request(2)

    def run(context):
        for _ in range(count):
            sock = socket.create_connection((host, port), timeout=30.0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with context.wrap_socket(sock, server_hostname=host) as tls:
                tls.sendall(bind)
                answer = b""
                while len(answer) < 2 or len(answer) < _framed_size(answer):
                    chunk = tls.recv(4096)
                    if not chunk:
                        raise AssertionError("the server closed the connection before binding")
                    answer += chunk
                head = 2 + (answer[1] & 0x7F if answer[1] & 0x80 else 0)
                op_start = head + 2 + answer[head + 1]
                if answer[op_start] != 0x61 or wire._result_code(answer, op_start) != 0:
                    raise AssertionError(f"the raw bind answered {answer!r}")
                tls.sendall(unbind)

    context = ssl.create_default_context(cafile=cfg["cafile"])
    run(context)
    _, times = _timed(lambda: run(context))
    return dict(times, count=count, rate=count / times["wall"])


def _framed_size(buf):
    """The size of the BER element at the start of buf, or a large number while its length is
    not all in."""
    first = buf[1]
    if first < 0x80:
        return 2 + first
    head = 2 + (first & 0x7F)
    if len(buf) < head:
        return 1 << 30
    return head + int.from_bytes(buf[2:head], "big")


def large_value(size):
    """The value of row 21's entry: `size` bytes of a repeating pattern (the same for ldapmodify's
    LDIF, which run.py writes from this function)."""
    pattern = bytes(range(256))
    return (pattern * (size // len(pattern) + 1))[:size]


def add_large(cfg):
    """Workload 21: add_s of one entry with one value of cfg["size"] bytes, timed from the call to
    its answer; the peak resident growth over a baseline taken with the value already made.  The
    entry is deleted afterwards (not timed)."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    dn = cfg["dn"]
    value = large_value(cfg["size"])
    modlist = [("objectClass", [b"inetOrgPerson"]), ("cn", [b"photo"]), ("sn", [b"photo"]),
               ("jpegPhoto", [value])]
    try:
        conn.delete_s(dn)                  # a round that failed half-way may have left it
    except ldap.NO_SUCH_OBJECT:
        pass
    gc.collect()
    _reset_peak_rss()
    rss_before = _peak_rss()
    _, times = _timed(lambda: conn.add_s(dn, modlist))
    rss_after = _peak_rss()
    stored = conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])
    if len(stored) != 1:
        raise AssertionError(f"the added entry is not there: {stored!r:.200}")
    conn.delete_s(dn)
    conn.unbind_s()
    return dict(times, size=len(value), rss_before=rss_before, rss_after=rss_after,
                rss_growth=rss_after - rss_before)


def start_lock(cfg):
    """Workload 22: the largest gap between the ticks of a thread sleeping 1 ms at a time while
    this thread starts one search (conn.search) with a filter of cfg["size"] bytes, an OR of
    equality terms; the search is then collected (not timed) and must succeed."""
    ldap, _ = _import_ldap()
    conn, _ = _connect(ldap, cfg)
    term = "(cn=" + "x" * 48 + "{:012d})"
    count = max(1, (cfg["size"] - 3) // len(term.format(0)))
    filterstr = "(|" + "".join(term.format(i) for i in range(count)) + ")"
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.1)
        start = time.perf_counter()
        msgid, times = _timed(lambda: conn.search(cfg["base"], ldap.SCOPE_BASE, filterstr))
        end = time.perf_counter()
        time.sleep(0.05)
    finally:
        stop.set()
        thread.join()
    kind, entries = conn.result(msgid)
    if kind != "RES_SEARCH_RESULT":
        raise AssertionError(f"the search with the large filter answered {kind!r}")
    conn.unbind_s()
    # The gaps that overlap the start call; and the idle ticker's before it, for scale.
    gaps = [(b - a) for a, b in zip(ticks, ticks[1:]) if b >= start and a <= end]
    idle = [(b - a) for a, b in zip(ticks, ticks[1:]) if b < start]
    return dict(times, max_gap=max(gaps, default=end - start),
                idle_max_gap=max(idle, default=0.0), filter_bytes=len(filterstr), terms=count)


KINDS = {f.__name__: f for f in (info, search_all, iter_all, stream_drop, sequential,
                                 raw_sequential, raw_parallel_member, raw_pipelined, raw_size,
                                 threads, pool_threads, asynchronous, aio_gathered,
                                 aio_sequential, aio_latency, text_tools, search_entries,
                                 ldif_read, tls_connects, raw_tls_connects, add_large,
                                 start_lock, sync_all, sync_latency)}


def main():
    cfg = json.loads(sys.stdin.read())
    result = KINDS[cfg["kind"]](cfg)
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
