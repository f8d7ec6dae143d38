"""The module as a Python package: the package around the extension, the connection type
ldap.Connection (the context manager, weak references, no direct construction), the text
signatures, and module state of its own in every interpreter that imports it."""

import gc
import inspect
import json
import sys
import textwrap
import weakref

import pytest

import ldap
import ldap._ldap

SUFFIX = "dc=example,dc=com"


# ---------------------------------------------------------------------------
# The package


def test_package_presents_the_extension_unchanged():
    extension = ldap._ldap
    public = [name for name in vars(extension) if not name.startswith("_")]
    assert public, "the extension defines no public name"
    for name in public + ["__version__", "__author__", "_forward", "_reverse"]:
        assert getattr(ldap, name) is getattr(extension, name), name
    for name in ("open", "dn2ufn", "explode_dn", "is_ldap_url"):
        assert getattr(ldap, name).__module__ == "ldap"


def test_result_reads_the_extensions_own_map(fake_server):
    from tests.support import ber

    server = fake_server([lambda msgid: ber.ldap_message(
        msgid, ber.ldap_result(ber.EXTENDED_RESPONSE, 0))] * 2)
    conn = ldap.open(server.host, server.port)
    saved = ldap._reverse
    ldap._reverse = {0x78: "rebound"}     # rebinding the attribute changes nothing for result()
    try:
        assert conn.result(conn.delete("cn=x"), 1) == (0x78, [])
    finally:
        ldap._reverse = saved
    saved[0x78] = "RES_EXTENDED"          # while an edit of the dictionary itself does
    try:
        assert conn.result(conn.delete("cn=y"), 1) == ("RES_EXTENDED", [])
    finally:
        del saved[0x78]


# ---------------------------------------------------------------------------
# ldap.Connection


def test_connection_type(conn):
    assert type(conn) is ldap.Connection and isinstance(conn, ldap.Connection)
    assert (ldap.Connection.__module__, ldap.Connection.__name__) == ("ldap", "LDAP")
    for make in (ldap.Connection, lambda: ldap.Connection.__new__(ldap.Connection),
                 lambda: object.__new__(ldap.Connection)):
        with pytest.raises(TypeError):
            make()


def test_weak_references(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    called = []
    ref = weakref.ref(conn, called.append)
    proxy = weakref.proxy(conn)
    assert ref() is conn and proxy.valid == 1
    del conn
    gc.collect()
    assert ref() is None and called == [ref]
    with pytest.raises(ReferenceError):
        proxy.valid


def test_with_unbinds_at_exit(slapd):
    with ldap.open(slapd.host, slapd.port) as conn:
        assert type(conn) is ldap.Connection and conn.valid == 1
        assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")[0][0] == SUFFIX
    assert conn.valid == 0
    with pytest.raises(ldap.error) as raised:
        conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    assert raised.value.args == ("LDAP connection invalid",)


@pytest.mark.parametrize("raised", [
    ValueError("body"), KeyboardInterrupt(), ldap.NO_SUCH_OBJECT({"desc": "No such object"}),
])
def test_with_unbinds_and_reraises(slapd, raised):
    conn = ldap.open(slapd.host, slapd.port)
    with pytest.raises(type(raised)) as caught:
        with conn:
            raise raised
    assert caught.value is raised
    assert conn.valid == 0


def test_with_reraises_the_servers_failure(slapd):
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        with ldap.open(slapd.host, slapd.port) as conn:
            conn.search_s("ou=Nowhere," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    assert conn.valid == 0


def test_with_after_unbind_in_the_block(slapd):
    with ldap.open(slapd.host, slapd.port) as conn:
        conn.unbind_s()
    assert conn.valid == 0
    # Entering an unbound connection is a method call on an invalid connection.
    with pytest.raises(ldap.error) as raised:
        with conn:
            pass
    assert raised.value.args == ("LDAP connection invalid",)


def test_exit_never_suppresses(slapd):
    conn = ldap.open(slapd.host, slapd.port)
    error = ValueError("x")
    assert conn.__exit__(ValueError, error, None) is False
    assert conn.valid == 0
    assert conn.__exit__(None, None, None) is False      # already unbound: nothing to do
    with pytest.raises(TypeError):
        conn.__exit__()


# ---------------------------------------------------------------------------
# Text signatures

SIGNATURES = {
    "open": "(host, port=None, /, *, timeout=None, cafile=None, certfile=None, keyfile=None, "
            "verify=True, server_name=None, referrals=True, max_outstanding=64, op_timeout=None, "
            "keepalive=None)",
    "dn2ufn": "(dn, /)",
    "explode_dn": "(dn, notypes=0, /)",
    "is_ldap_url": "(url, /)",
}

METHOD_SIGNATURES = {
    "unbind": "()", "unbind_s": "()",
    "abandon": "(msgid)",
    "set_rebind_proc": "(func)",
    "enable_cache": "(timeout=0, maxmem=0)", "disable_cache": "()",
    "set_cache_options": "(option)", "destroy_cache": "()", "flush_cache": "()",
    "uncache_entry": "(dn)", "uncache_request": "(msgid)",
    "result": "(msgid=-1, all=1, timeout=-1)",
    "result_ext": "(msgid=-1, all=1, timeout=-1)",
    "ufn_search_s": "(ufn, attrlist, attrsonly=0)",
    "ufn_setfilter": "(filtername)", "ufn_setprefix": "(prefix)",
    "url_search_s": "(url, attrsonly=0, timeout=-1)",
    "url_search_st": "(url, attrsonly=0, timeout=-1)",
    "start_tls_s": "()", "tls_info": "()", "schema": "()",
    "__enter__": "()", "__exit__": "(exc_type, exc_value, traceback)",
}


_START = ", /, *, controls=())"
_WAIT = ", /, *, controls=(), response=False)"
KEYWORD_METHOD_SIGNATURES = {
    "search_iter": "(base, scope, filterstr='(objectClass=*)', attrlist=None, attrsonly=0, "
                   "page_size=0, timeout=None, *, entry=None, ranged=False, controls=())",
    "search_s": "(base, scope, filter, attrlist=None, attrsonly=0, timeout=-1, /, *, "
                "entry=None, ranged=False, controls=(), response=False)",
    "search_st": "(base, scope, filter, attrlist=None, attrsonly=0, timeout=-1, /, *, "
                 "entry=None, ranged=False, controls=(), response=False)",
    "sasl_bind_s": "(mechanism, user=None, password=None, authzid=None, realm=None, *, "
                   "min_ssf=None, max_ssf=None, canonicalize=True, controls=(), response=False)",
    "passwd_s": "(user=None, oldpw=None, newpw=None, *, controls=(), response=False)",
    "extop_s": "(oid, value=None, *, controls=(), response=False)",
    "whoami_s": "(*, controls=(), response=False)",
    # The described arguments stay positional; the controls are keywords.
    "add": "(dn, modlist" + _START, "add_s": "(dn, modlist" + _WAIT,
    "bind": "(who, cred, method" + _START, "bind_s": "(who, cred, method" + _WAIT,
    "simple_bind": "(who, passwd" + _START, "simple_bind_s": "(who, passwd" + _WAIT,
    "compare": "(dn, attr, value" + _START, "compare_s": "(dn, attr, value" + _WAIT,
    "delete": "(dn" + _START, "delete_s": "(dn" + _WAIT,
    "modify": "(dn, modlist" + _START, "modify_s": "(dn, modlist" + _WAIT,
    "modrdn": "(dn, newrdn, delold=1" + _START, "modrdn_s": "(dn, newrdn, delold=1" + _WAIT,
    "search": "(base, scope, filter, attrlist=None, attrsonly=0" + _START,
    "sync_iter": "(base, scope, filterstr='(objectClass=*)', attrlist=None, *, cookie=None, "
                 "persist=False, timeout=None, controls=())",
    "persistent_search_iter": "(base, scope, filterstr='(objectClass=*)', attrlist=None, *, "
                              "changes=('add', 'delete', 'modify', 'moddn'), changes_only=True, "
                              "timeout=None, controls=())",
}


def _positional(params):
    """The form of a signature of positional-only parameters after self: "(a, b=1)"."""
    inner = params.strip("()")
    return "(self, /)" if not inner else f"(self, {inner}, /)"


def test_every_function_and_method_has_a_signature(conn):
    for name, expected in SIGNATURES.items():
        assert str(inspect.signature(getattr(ldap, name))) == expected, name
    methods = {name for name, value in vars(ldap.Connection).items()
               if callable(value) and (not name.startswith("_") or name in METHOD_SIGNATURES)}
    assert methods == set(METHOD_SIGNATURES) | set(KEYWORD_METHOD_SIGNATURES)
    # The methods of the connection whose arguments may be given by name.
    for name, params in KEYWORD_METHOD_SIGNATURES.items():
        assert str(inspect.signature(getattr(conn, name))) == params, name
    for name, params in METHOD_SIGNATURES.items():
        assert str(inspect.signature(getattr(ldap.Connection, name))) == _positional(params), name
        assert str(inspect.signature(getattr(conn, name))) == (
            "()" if params == "()" else f"({params.strip('()')}, /)"), name


def test_signature_prefix_leaves_the_documentation_text(conn):
    assert ldap.open.__doc__.splitlines()[0] == "open(host [,port=PORT]) -> LDAPObject"
    assert ldap.Connection.bind_s.__doc__ == ldap.Connection.simple_bind.__doc__
    assert conn.bind_s.__doc__.splitlines()[:2] == [
        "bind(who, cred, method) -> int", "bind_s(who, cred, method) -> None"]
    assert conn.search_st.__doc__.splitlines()[2] == (
        "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])")
    assert conn.unbind.__doc__.splitlines()[:2] == ["unbind_s() -> None", "unbind() -> int"]
    # The signature's defaults are what the functions use when the argument is left out.
    # Without a port each entry's scheme decides (389 for a host name, 636 for ldaps).
    assert inspect.signature(ldap.open).parameters["port"].default is None
    assert inspect.signature(conn.result).parameters["msgid"].default == ldap.RES_ANY
    assert inspect.signature(conn.enable_cache).parameters["maxmem"].default == ldap.NO_LIMIT


# ---------------------------------------------------------------------------
# Interpreters: each has a module of its own

_subinterpreters = None
for _name in ("_interpreters", "_xxsubinterpreters"):
    try:
        _subinterpreters = __import__(_name)
        break
    except ImportError:
        pass

needs_subinterpreters = pytest.mark.skipif(_subinterpreters is None,
                                           reason="no sub-interpreter module")


def run_in_subinterpreter(body, tmp_path, isolated):
    """Runs `body` in a new sub-interpreter, with this interpreter's sys.path; what the body
    passes to report(...) comes back, through a file, as a JSON value."""
    out = tmp_path / "report.json"
    script = textwrap.dedent(f"""\
        import json, sys
        sys.path[:] = {sys.path!r}
        def report(value):
            with open({str(out)!r}, "w") as f:
                json.dump(value, f)
        """) + textwrap.dedent(body)
    if _subinterpreters.__name__ == "_interpreters":
        interp = _subinterpreters.create("isolated" if isolated else "legacy")
    else:
        interp = _subinterpreters.create(isolated=isolated)
    try:
        failure = _subinterpreters.run_string(interp, script)
        if failure is not None:                       # 3.13 reports instead of raising
            pytest.fail(f"the sub-interpreter failed:\n{failure.errdisplay}")
    finally:
        _subinterpreters.destroy(interp)
    return json.loads(out.read_text())


USE_THE_MODULE = """
    import ldap
    # Entries that arrive before the final result are converted on the blocked thread, which
    # takes its own thread state back for that, in this interpreter.
    with ldap.open("127.0.0.1", {streaming_port}) as conn:
        streamed = conn.search_s("o=x", ldap.SCOPE_SUBTREE, "(objectClass=*)")
    with ldap.open({host!r}, {port}) as conn:
        entries = conn.search_s("ou=People,{suffix}", ldap.SCOPE_ONELEVEL, "(uid=bjensen)",
                                ["cn"])
        msgid = conn.search("{suffix}", ldap.SCOPE_BASE, "(objectClass=*)")
        kind, base = conn.result(msgid)
        try:
            conn.search_s("ou=Nowhere,{suffix}", ldap.SCOPE_BASE, "(objectClass=*)")
            caught = None
        except ldap.NO_SUCH_OBJECT as e:
            caught = [type(e).__module__, type(e).__name__, sorted(e.args[0])]
    report({{
        "streamed": [dn for dn, _ in streamed],
        "entries": [[dn, {{k: [v.decode() for v in vs] for k, vs in attrs.items()}}]
                    for dn, attrs in entries],
        "result": [kind, [dn for dn, _ in base]],
        "caught": caught,
        "valid": conn.valid,
        "ids": [id(ldap.error), id(ldap.NO_SUCH_OBJECT), id(ldap.Connection), id(ldap._reverse),
                id(ldap.open)],
    }})
"""


def _main_ids():
    return [id(ldap.error), id(ldap.NO_SUCH_OBJECT), id(ldap.Connection), id(ldap._reverse),
            id(ldap.open)]


def _streaming_server(fake_server):
    """A server whose search answer comes in two parts: entries, a pause, the result."""
    from tests.support import ber
    from tests.support.fake_server import Pause

    def reply(msgid):
        entries = [ber.ldap_message(msgid, ber.search_entry(f"cn=e{i},o=x", {"cn": [b"e"]}))
                   for i in range(3)]
        done = ber.ldap_message(msgid, ber.ldap_result(ber.SEARCH_DONE, 0))
        return entries + [Pause(0.2), done]
    return fake_server([reply])


def _use_the_module(slapd, fake_server, tmp_path, isolated):
    body = USE_THE_MODULE.format(host=slapd.host, port=slapd.port, suffix=SUFFIX,
                                 streaming_port=_streaming_server(fake_server).port)
    return run_in_subinterpreter(body, tmp_path, isolated)


def _check_use(report):
    assert report["streamed"] == ["cn=e0,o=x", "cn=e1,o=x", "cn=e2,o=x"]
    assert report["entries"] == [[f"uid=bjensen,ou=People,{SUFFIX}", {"cn": ["Babs Jensen"]}]]
    assert report["result"] == ["RES_SEARCH_RESULT", [SUFFIX]]
    assert report["caught"][:2] == ["ldap", "NO_SUCH_OBJECT"] and "desc" in report["caught"][2]
    assert report["valid"] == 0
    # The sub-interpreter's classes, maps and functions are its own, not this interpreter's.
    assert not set(report["ids"]) & set(_main_ids())


@needs_subinterpreters
@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated interpreters came in 3.12")
def test_isolated_subinterpreter(slapd, fake_server, tmp_path):
    _check_use(_use_the_module(slapd, fake_server, tmp_path, isolated=True))


@needs_subinterpreters
def test_legacy_subinterpreter_has_classes_of_its_own(slapd, fake_server, tmp_path):
    _check_use(_use_the_module(slapd, fake_server, tmp_path, isolated=False))
    # This interpreter's module is untouched by the other's.
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        with ldap.open(slapd.host, slapd.port) as conn:
            conn.search_s("ou=Nowhere," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
