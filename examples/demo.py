"""A tour of the ldap module against a directory server, then ldap.aio (many searches in
flight on one connection, and a deadline), then a directory with a page limit read whole
with search_iter, then secure connections: ldaps, StartTLS and SASL binds.

    python examples/demo.py --throwaway       # starts a slapd of its own, then stops it
    python examples/demo.py --host H --port P --binddn DN --password-file F --base BASE
"""

import argparse
import asyncio
import math
import sys
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Optional, Tuple

import ldap
import ldap.aio

# Where the tour goes: host, port, bind DN, password, base DN.
Server = Tuple[str, int, Optional[str], Optional[str], str]
Entry = Tuple[str, "dict[str, list[bytes]]"]

ROOT = Path(__file__).resolve().parents[1]


def step(text: str) -> None:
    print(f"\n== {text}")


def shown(value: bytes) -> str:
    try:
        if value.isascii() or len(value) < 60:
            return value.decode("utf-8")
        return f"<{len(value)} bytes>"
    except UnicodeDecodeError:
        return repr(value)


def show_entries(entries: Optional[Iterable[Entry]]) -> None:
    for dn, attrs in entries or []:
        print(f"  {dn}")
        for name, values in sorted(attrs.items()):
            print(f"      {name}: {', '.join(shown(v) for v in values)}")


@contextmanager
def throwaway_server() -> Iterator[Server]:
    sys.path.insert(0, str(ROOT))
    from tests.support.slapd import Slapd

    server = Slapd()
    server.start()
    print(f"started a throwaway slapd at {server.uri} (suffix {server.suffix})")
    try:
        yield (str(server.host), int(server.port), str(server.root_dn),
               str(server.root_pw), str(server.suffix))
    finally:
        server.stop()
        print("\nstopped the throwaway slapd")


PAGE_LIMIT = 1000   # the most the throwaway server hands out, as Active Directory does
STAFF = 2500


@contextmanager
def throwaway_limited_server() -> Iterator[Tuple[str, int, str]]:
    """A second throwaway slapd with STAFF people under ou=Staff and a size limit of
    PAGE_LIMIT entries per search, paged or not (a page may hold no more, the pages
    together any number)."""
    sys.path.insert(0, str(ROOT))
    from tests.support.slapd import BASE_LDIF, Slapd, generate_people_ldif

    staff = generate_people_ldif(STAFF, container="ou=Staff")
    server = Slapd(ldif=BASE_LDIF + "\n" + staff,
                   extra_config=f"sizelimit size.soft={PAGE_LIMIT} "
                                f"size.hard={PAGE_LIMIT} size.pr={PAGE_LIMIT} "
                                f"size.prtotal=unlimited")
    server.start()
    print(f"\nstarted a second throwaway slapd at {server.uri}: {STAFF:,} people under "
          f"ou=Staff, at most {PAGE_LIMIT:,} entries per search or page")
    try:
        yield server.host, server.port, f"ou=Staff,{server.suffix}"
    finally:
        server.stop()
        print("\nstopped the second throwaway slapd")


@contextmanager
def given_server(args: argparse.Namespace) -> Iterator[Server]:
    password = None
    if args.password_file:
        password = Path(args.password_file).read_text().strip()
    yield args.host, args.port, args.binddn, password, args.base


def tour(host: str, port: int, binddn: Optional[str], password: Optional[str],
         base: str) -> None:
    step(f"open({host!r}, {port})")
    conn = ldap.open(host, port)
    print(" ", conn)

    step("simple_bind_s as the directory manager")
    conn.simple_bind_s(binddn, password)
    print(f"  bound as {binddn}")

    try:
        conn.simple_bind_s(binddn, "not the password")
    except ldap.INVALID_CREDENTIALS as e:
        print(f"  a wrong password raises ldap.INVALID_CREDENTIALS: {e.args[0]}")
    conn.simple_bind_s(binddn, password)

    step("search_s: the people, with a few attributes")
    people = conn.search_s(f"ou=People,{base}", ldap.SCOPE_ONELEVEL,
                           "(objectClass=person)", ["cn", "mail"])
    show_entries(sorted(people or []))

    step("search (asynchronous) collected with result(): one message at a time")
    msgid = conn.search(base, ldap.SCOPE_SUBTREE, "(uid=bjensen)", ["cn"])
    while True:
        kind, data = conn.result(msgid, 0)
        print(f"  {kind}: {[dn for dn, _ in data or []]}")
        if kind == ldap.RES_SEARCH_RESULT:
            break

    step("url_search_s: the search an LDAP URL describes")
    url = f"ldap:///ou=People,{base}?cn,mail?one?(sn=Jensen)"
    print(f"  {url}")
    show_entries(sorted(conn.url_search_s(url) or []))

    step("ufn_search_s: a user-friendly name, as a person would type it")
    print("  'Babs Jensen, People'")
    show_entries(conn.ufn_search_s("Babs Jensen, People", ["cn", "telephoneNumber"]))

    step("the client cache: a repeated search is answered without the server")
    conn.enable_cache(60)
    conn.search_s(f"ou=People,{base}", ldap.SCOPE_ONELEVEL, "(uid=scarter)", ["cn"])
    again = conn.search_s(f"ou=People,{base}", ldap.SCOPE_ONELEVEL, "(uid=scarter)",
                          ["cn"])
    print(f"  answered from the cache: {again}")
    conn.destroy_cache()

    dn = f"cn=Demo User,ou=People,{base}"
    step(f"add_s {dn}")
    conn.add_s(dn, [
        ("objectClass", ["inetOrgPerson"]),
        ("cn", "Demo User"),
        ("sn", "User"),
        ("description", "added by the demo"),
        ("jpegPhoto", b"\xff\xd8 binary \x00 kept byte for byte"),
    ])
    show_entries(conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)"))

    step("modify_s: add a mail, replace the description")
    conn.modify_s(dn, [
        (ldap.MOD_ADD, "mail", "demo@example.com"),
        (ldap.MOD_REPLACE, "description", "changed"),
    ])
    show_entries(conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)",
                               ["mail", "description"]))

    step("compare_s")
    print("  mail is demo@example.com:", conn.compare_s(dn, "mail", "demo@example.com"))
    print("  mail is other@example.com:", conn.compare_s(dn, "mail", "other@example.com"))

    new_dn = f"cn=Renamed User,ou=People,{base}"
    step("modrdn_s to cn=Renamed User")
    conn.modrdn_s(dn, "cn=Renamed User")
    show_entries(conn.search_s(new_dn, ldap.SCOPE_BASE, "(objectClass=*)", ["cn"]))

    step("delete_s (asynchronous form, collected with result())")
    msgid = conn.delete(new_dn)
    print(" ", conn.result(msgid))
    try:
        conn.search_s(new_dn, ldap.SCOPE_BASE, "(objectClass=*)")
    except ldap.NO_SUCH_OBJECT as e:
        print(f"  gone: ldap.NO_SUCH_OBJECT, matched {e.args[0].get('matched')!r}")

    step("DN utilities")
    print("  explode_dn:", ldap.explode_dn(new_dn))
    print("  dn2ufn:", ldap.dn2ufn(new_dn))

    step("unbind_s")
    conn.unbind_s()
    print("  valid:", conn.valid)


GATHERED = 1000
BEHIND = 500


async def asyncio_tour(host: str, port: int, binddn: Optional[str],
                       password: Optional[str], base: str) -> None:
    """ldap.aio: one connection with a thousand searches in flight, answered as they come,
    then a deadline that cancels one search while others go on, and the connection with
    them."""
    step(f"ldap.aio: async with await ldap.aio.open({host!r}, {port})")
    async with await ldap.aio.open(host, port) as conn:
        if binddn is not None:
            await conn.simple_bind(binddn, password)
            print(f"  bound as {binddn}")
        found = await conn.search(f"ou=People,{base}", ldap.SCOPE_ONELEVEL,
                                  "(objectClass=person)", ["1.1"])
        people = [dn for dn, _ in found]
        print(f"  {len(people)} people under ou=People")
        names = [people[i % len(people)] for i in range(GATHERED)]

        step(f"asyncio.gather of {GATHERED:,} base searches on that one connection")
        start = time.perf_counter()
        answers = await asyncio.gather(*(
            conn.search(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["uid"]) for dn in names))
        took = time.perf_counter() - start
        answered = sum(1 for dn, answer in zip(names, answers)
                       if len(answer) == 1 and answer[0][0] == dn)
        print(f"  {answered:,} of {GATHERED:,} came back, each with the entry it asked "
              f"for, in {took * 1000:.0f} ms ({GATHERED / took:,.0f} searches/s): all "
              f"sent at once, each answer handed to its own task by message id")

        # A server bounds the requests pending on one connection (slapd closes it
        # past 1,000 for a bound session, 100 for an anonymous one), and an abandon is a
        # request too.
        step(f"asyncio.wait_for: a search behind {BEHIND} others, a deadline of 5 ms")
        others = asyncio.gather(*(
            conn.search(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["uid"])
            for dn in names[:BEHIND]))
        try:
            await asyncio.wait_for(
                conn.search(base, ldap.SCOPE_SUBTREE, "(objectClass=*)"), timeout=0.005)
            print("  answered within the deadline")
        except asyncio.TimeoutError:
            print("  asyncio.TimeoutError: the search was cancelled, and abandoned on "
                  "the server")
        answered = sum(1 for dn, answer in zip(names, await others)
                       if len(answer) == 1 and answer[0][0] == dn)
        print(f"  the {BEHIND} searches sent before it: {answered} came back, "
              "undisturbed")
        [(dn, _)] = await conn.search(base, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"])
        print(f"  the connection goes on: a base search finds {dn}")
        print(f"  whoami: {await conn.whoami()!r}")
    print("  async with unbinds at its end")


def read_past_the_limit(host: str, port: int, base: str) -> None:
    """search_iter with page_size: a directory with a page limit, read whole, an entry at
    a time. Anonymous, as the limits bind every user but the directory manager."""
    conn = ldap.open(host, port)

    step(f"search_s of everything under {base}: the server stops at its limit")
    try:
        found = conn.search_s(base, ldap.SCOPE_SUBTREE, "(objectClass=person)",
                              ["uid"]) or []
        print(f"  {len(found):,} entries: this server sets no limit below that")
    except ldap.SIZELIMIT_EXCEEDED as e:
        print(f"  ldap.SIZELIMIT_EXCEEDED: {e.args[0]['desc']}")

    step(f"search_iter with page_size={PAGE_LIMIT}: the pages together hold everything")
    count = 0
    first: Optional[str] = None
    last: Optional[str] = None
    with conn.search_iter(base, ldap.SCOPE_SUBTREE, "(objectClass=person)", ["uid"],
                          page_size=PAGE_LIMIT) as entries:
        # Each entry as it arrives; the next page when it is due.
        for dn, attrs in entries:
            count += 1
            first = first or attrs["uid"][0].decode()
            last = attrs["uid"][0].decode()
    pages = math.ceil(count / PAGE_LIMIT)
    print(f"  {count:,} entries in {pages} pages of at most {PAGE_LIMIT:,}, "
          f"from uid {first} to {last}")

    step("leaving a paged search early: break ends it on the server")
    for dn, _ in conn.search_iter(base, ldap.SCOPE_SUBTREE, "(objectClass=person)",
                                  ["uid"], page_size=10):
        print(f"  the first entry, {dn}, then break")
        break

    step("a page larger than the server allows")
    try:
        next(conn.search_iter(base, ldap.SCOPE_SUBTREE, "(objectClass=person)", ["uid"],
                              page_size=PAGE_LIMIT + 1))
        print("  this server took it")
    except ldap.ADMINLIMIT_EXCEEDED as e:
        print(f"  ldap.ADMINLIMIT_EXCEEDED: {e.args[0].get('info', e.args[0]['desc'])}")
    [(dn, _)] = conn.search_s(base, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"]) or []
    print(f"  the connection goes on: a base search finds {dn}")
    conn.unbind_s()


@contextmanager
def throwaway_secure_server() -> Iterator[Tuple[object, "dict[str, str]"]]:
    """A third throwaway slapd, on ldap, ldaps and a Unix socket, with a certificate from
    a throwaway authority and SASL identities mapped to its people."""
    sys.path.insert(0, str(ROOT))
    from tests.support.sasl import PASSWORDS, sasl_slapd

    server = sasl_slapd(tls=True)
    server.start()
    print(f"\nstarted a third throwaway slapd: {server.uri}, {server.ldaps_uri} and "
          f"{server.ldapi_uri}, its certificate from a throwaway authority")
    try:
        yield server, dict(PASSWORDS)
    finally:
        server.stop()
        print("\nstopped the third throwaway slapd")


def secure_connections(server: object, passwords: "dict[str, str]") -> None:
    """ldaps and StartTLS with the authority's certificate; SASL binds over them and over
    the server's Unix socket; whoami_s after each."""
    host, port = getattr(server, "host"), getattr(server, "port")
    cafile = getattr(server, "ca_file")

    step("ldaps: TLS from the first byte, the certificate checked against cafile")
    with ldap.open(getattr(server, "ldaps_uri"), cafile=cafile) as conn:
        info = conn.tls_info()
        if info:
            print(f"  {info['version']} {info['cipher']}, peer {info['peer']}, "
                  f"verified {info['verified']}")
        print(f"  whoami_s before any bind: {conn.whoami_s()!r}")

    step("StartTLS on a clear connection, then a simple bind over it")
    with ldap.open(host, port, cafile=cafile) as conn:
        print(f"  tls_info before: {conn.tls_info()}")
        conn.start_tls_s()
        after = conn.tls_info()
        print(f"  tls_info after: {after['version'] if after else None}")
        conn.simple_bind_s(getattr(server, "root_dn"), getattr(server, "root_pw"))
        print(f"  whoami_s: {conn.whoami_s()!r}")

    step("SASL SCRAM-SHA-256 over StartTLS: the password never crosses the wire")
    with ldap.open(f"ldap://{host}:{port}", cafile=cafile) as conn:
        conn.start_tls_s()
        conn.sasl_bind_s("SCRAM-SHA-256", user="bjensen", password=passwords["bjensen"])
        print(f"  whoami_s: {conn.whoami_s()!r}")

    step("SASL EXTERNAL over the Unix socket: the server knows who runs this process")
    with ldap.open(getattr(server, "ldapi_uri")) as conn:
        conn.sasl_bind_s("EXTERNAL")
        print(f"  whoami_s: {conn.whoami_s()!r}")

    step("a certificate that does not verify: no authority given, none trusted")
    try:
        ldap.open(getattr(server, "ldaps_uri"), timeout=10)
    except ldap.SERVER_DOWN as e:
        print(f"  ldap.SERVER_DOWN: {e.args[0].get('info')}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--throwaway", action="store_true",
                        help="start a local slapd with sample entries for the demo")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, default=ldap.PORT)
    parser.add_argument("--binddn")
    parser.add_argument("--password-file", help="a file holding the bind password")
    parser.add_argument("--base", default="dc=example,dc=com")
    args = parser.parse_args()
    server = throwaway_server() if args.throwaway else given_server(args)
    with server as (host, port, binddn, password, base):
        tour(host, port, binddn, password, base)
        asyncio.run(asyncio_tour(host, port, binddn, password, base))
        if not args.throwaway:
            read_past_the_limit(host, port, base)
    if args.throwaway:
        with throwaway_limited_server() as (host, port, base):
            read_past_the_limit(host, port, base)
        with throwaway_secure_server() as (secure, passwords):
            secure_connections(secure, passwords)


if __name__ == "__main__":
    main()
