"""Extended operations' answers that a real server does not send, read alike by the blocking
methods and by ldap.aio: each answer below is played to both surfaces, which must agree."""

import asyncio

import pytest

import ldap
import ldap.aio
from tests.support import ber

WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3"


def extended(code=0, name=None, value=None):
    extra = b""
    if name is not None:
        extra += ber.octets(name, tag=0x8A)
    if value is not None:
        extra += ber.octets(value, tag=0x8B)
    return lambda m: ber.ldap_message(m, ber.ldap_result(0x78, code, extra=extra))


def generated(password):
    return ber.seq(ber.octets(password, tag=0x80))


# name: (reply, blocking call, asyncio call, expected value or exception class)
CASES = {
    "whoami with no value": (extended(), lambda c: c.whoami_s(), lambda c: c.whoami(), ""),
    "whoami with an identity": (extended(value=b"dn:cn=a,dc=x"), lambda c: c.whoami_s(),
                                lambda c: c.whoami(), "dn:cn=a,dc=x"),
    "passwd made up by the server": (extended(value=generated(b"n\0w")), lambda c: c.passwd_s(),
                                     lambda c: c.passwd(), b"n\0w"),
    "passwd with nothing made up": (extended(value=ber.seq()), lambda c: c.passwd_s(),
                                    lambda c: c.passwd(), None),
    # The caller chose the password: whatever else the server says, the answer is None.
    "passwd chosen by the caller": (extended(value=generated(b"other")),
                                    lambda c: c.passwd_s(newpw="chosen"),
                                    lambda c: c.passwd(newpw="chosen"), None),
    "passwd answer that does not decode": (extended(value=b"\x04\x00"), lambda c: c.passwd_s(),
                                           lambda c: c.passwd(), ldap.DECODING_ERROR),
    "extop with a name and a value": (extended(name=b"1.2.3.4", value=b"\x00v"),
                                      lambda c: c.extop_s("1.2.3.4", b"x"),
                                      lambda c: c.extop("1.2.3.4", b"x"), ("1.2.3.4", b"\x00v")),
    "extop with neither": (extended(), lambda c: c.extop_s("1.2.3.4"), lambda c: c.extop("1.2.3.4"),
                           (None, None)),
    "extop refused": (extended(code=0x35), lambda c: c.extop_s(WHOAMI_OID),
                      lambda c: c.extop(WHOAMI_OID), ldap.UNWILLING_TO_PERFORM),
    "whoami answered by a bind response": (
        lambda m: ber.ldap_message(m, ber.ldap_result(0x61, 0)), lambda c: c.whoami_s(),
        lambda c: c.whoami(), ldap.DECODING_ERROR),
}


def blocking(server, call):
    conn = ldap.open(server.host, server.port, timeout=10)
    try:
        return call(conn)
    finally:
        conn.unbind_s()


def with_asyncio(server, call):
    async def run():
        async with ldap.aio.open(server.host, server.port, timeout=10) as conn:
            return await asyncio.wait_for(call(conn), 10)
    return asyncio.run(run())


@pytest.mark.parametrize("name", list(CASES))
def test_both_surfaces_read_an_extended_answer_alike(fake_server, name):
    reply, sync_call, async_call, expected = CASES[name]
    for surface, call in ((blocking, sync_call), (with_asyncio, async_call)):
        server = fake_server([reply])
        if isinstance(expected, type) and issubclass(expected, Exception):
            with pytest.raises(expected):
                surface(server, call)
        else:
            assert surface(server, call) == expected, surface.__name__
