"""ldap.ldif and ldap.modlist against slapd and its tools: what slapcat and ldapsearch write reads
to what search_s answers, and what write produces ldapadd and ldapmodify apply as apply does."""

import base64
import io
import os
import subprocess

import pytest

import ldap
import ldap.ldif
import ldap.modlist
from ldap import testing
from ldap.ldif import Change, Entry

SUFFIX = testing.DEFAULT_SUFFIX
UNIT = f"ou=LDIF,{SUFFIX}"
# What slapd stores of its own for every entry, which slapcat writes and search_s gives on request.
STORED = ["structuralObjectClass", "entryUUID", "creatorsName", "createTimestamp", "entryCSN",
          "modifiersName", "modifyTimestamp"]
LONG = ("A description long enough that every tool folds it: " * 4).strip().encode()

# Values that LDIF must carry in base64 or fold, under one unit, with a UTF-8 DN among them.
AWKWARD = [
    Entry(UNIT, {"objectClass": [b"top", b"organizationalUnit"], "ou": [b"LDIF"]}),
    Entry(f"cn=J\u00fcrgen M\u00fcller,{UNIT}", {
        "objectClass": [b"top", b"person"], "cn": ["J\u00fcrgen M\u00fcller".encode()],
        "sn": ["M\u00fcller".encode()], "description": [LONG, b" leading space",
                                                       b"trailing space ", b":colon first",
                                                       b"<less-than first", b"two\nlines"]}),
    Entry(f"cn=binary,{UNIT}", {
        "objectClass": [b"top", b"person", b"organizationalPerson", b"inetOrgPerson"],
        "cn": [b"binary"], "sn": [b"Bytes"],
        "jpegPhoto": [bytes(range(256)) * 3, b"\x00\r\n\xff"],
        "userPassword": [b"{CLEAR}a:b::c"]}),
    Entry(f"cn=comma\\2C plus\\2B,{UNIT}", {
        "objectClass": [b"top", b"person"], "cn": [b"comma, plus+"], "sn": [b"x"]}),
]


def _slapcat(server):
    done = subprocess.run(
        [testing.find_program("slapcat"), "-f", os.path.join(server.folder, "slapd.conf"),
         "-b", server.suffix], capture_output=True, env=testing.server_env(), timeout=60)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    return done.stdout


def _tree(conn, attrs=("*",)):
    """{dn: attrs} of everything under the suffix, as search_s answers it."""
    return dict(conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)", list(attrs)))


@pytest.fixture
def awkward(directory, root_conn):
    """The directory with AWKWARD added through the module."""
    for dn, attrs in AWKWARD:
        root_conn.add_s(dn, ldap.modlist.add(attrs))
    return directory


# ---------------------------------------------------------------------------
# read: the server's own tools as the oracle

def test_slapcat_reads_as_search_s_answers(awkward, root_conn):
    text = _slapcat(awkward)
    assert b"\n " in text and b"dn:: " in text          # folded lines and a base64 DN
    records = list(ldap.ldif.read(io.BytesIO(text)))
    assert all(type(r) is Entry for r in records)
    read = {dn: attrs for dn, attrs in records}
    assert len(read) == len(records)
    assert read == _tree(root_conn, ["*", *STORED])
    assert read[f"cn=binary,{UNIT}"]["jpegPhoto"] == AWKWARD[2].attrs["jpegPhoto"]


@pytest.mark.parametrize("wrap", ["76", "20", "no"])
def test_ldapsearch_output_reads_as_search_s_answers(awkward, root_conn, wrap):
    text = awkward.ldapsearch("-o", f"ldif-wrap={wrap}", "-b", SUFFIX, "-s", "sub",
                              "(objectClass=*)")
    assert ("\n " in text) == (wrap != "no")
    read = list(ldap.ldif.read(io.BytesIO(text.encode("utf-8", "surrogateescape"))))
    assert sorted(read) == sorted(root_conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE,
                                                     "(objectClass=*)"))


def test_read_takes_a_path(tmp_path, awkward, root_conn):
    path = tmp_path / "tree.ldif"
    path.write_bytes(_slapcat(awkward))
    assert dict(ldap.ldif.read(path)) == _tree(root_conn, ["*", *STORED])
    assert dict(ldap.ldif.read(str(path))) == dict(ldap.ldif.read(path))


# ---------------------------------------------------------------------------
# write: ldapadd and ldapmodify as the oracle

CHANGES = [
    Change(f"cn=binary,{UNIT}", "modify", modlist=[
        (ldap.MOD_ADD, "description", [b"added", b"gone", LONG]),
        (ldap.MOD_DELETE, "description", [b"gone"]),
        (ldap.MOD_REPLACE, "jpegPhoto", [b"\x00\r\n\xff"]),
        (ldap.MOD_REPLACE, "sn", [" Bytes again ".encode()]),
        (ldap.MOD_DELETE, "userPassword", None),
        (ldap.MOD_REPLACE, "title", None)]),
    Change(f"cn=J\u00fcrgen M\u00fcller,{UNIT}", "modrdn", newrdn="cn=J\u00fcrgen",
           deleteoldrdn=False),
    Change(f"cn=comma\\2C plus\\2B,{UNIT}", "modrdn", newrdn="cn=renamed", deleteoldrdn=True),
    Change(f"cn=new,{UNIT}", "add", attrs={"objectClass": [b"top", b"person"], "cn": [b"new"],
                                           "sn": ["S\u00e9\u00e9".encode()]}),
    Change(f"cn=new,{UNIT}", "modify", modlist=[(ldap.MOD_ADD, "seeAlso", [UNIT.encode()])]),
    Change(f"cn=renamed,{UNIT}", "delete"),
]


def test_ldapadd_applies_what_write_writes(tmp_path, directory, root_conn):
    before = _tree(root_conn)
    path = tmp_path / "add.ldif"
    assert ldap.ldif.write(path, AWKWARD, wrap=40) == len(AWKWARD)
    written = path.read_bytes()
    assert b"\n " in written and b"dn:: " in written
    directory.ldapadd("", "-f", str(path))
    assert _tree(root_conn) == {**before, **dict(AWKWARD)}
    assert list(ldap.ldif.read(path)) == AWKWARD


@pytest.mark.parametrize("wrap", [76, None])
def test_ldapmodify_applies_what_write_writes_as_apply_does(tmp_path, awkward, root_conn, wrap):
    start = _tree(root_conn)
    path = tmp_path / "changes.ldif"
    ldap.ldif.write(path, CHANGES, wrap=wrap)
    assert list(ldap.ldif.read(path)) == CHANGES
    awkward.ldapmodify("", "-f", str(path))
    by_tool = _tree(root_conn)
    awkward.reset()
    for dn, attrs in AWKWARD:
        root_conn.add_s(dn, ldap.modlist.add(attrs))
    assert _tree(root_conn) == start
    assert ldap.ldif.apply(root_conn, ldap.ldif.read(path)) == []
    assert _tree(root_conn) == by_tool
    changed = by_tool[f"cn=binary,{UNIT}"]
    assert changed["description"] == [b"added", LONG] and "userPassword" not in changed
    assert changed["sn"] == [b" Bytes again "] and changed["jpegPhoto"] == [b"\x00\r\n\xff"]
    assert by_tool[f"cn=J\u00fcrgen,{UNIT}"]["cn"] == ["J\u00fcrgen M\u00fcller".encode(),
                                                       "J\u00fcrgen".encode()]
    assert f"cn=renamed,{UNIT}" not in by_tool and f"cn=new,{UNIT}" in by_tool


def test_apply_stops_at_the_first_failure_or_goes_on(directory, root_conn):
    records = [Change(f"cn=nobody,{SUFFIX}", "delete"),
               Entry(UNIT, {"objectClass": [b"organizationalUnit"], "ou": [b"LDIF"]}),
               Change(UNIT, "modrdn", newrdn="ou=Moved", deleteoldrdn=True,
                      newsuperior=f"ou=People,{SUFFIX}"),
               Change(UNIT, "delete", controls=[("1.2.3.4", True, None)]),
               Change(UNIT, "modify", modlist=[(ldap.MOD_ADD, "description", [b"d"])],
                      controls=[("1.2.3.4", False, b"v")])]
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        ldap.ldif.apply(root_conn, records)
    assert UNIT not in _tree(root_conn)
    failures = ldap.ldif.apply(root_conn, records, continue_on_error=True)
    assert [(record, type(error)) for record, error in failures] == [
        (records[0], ldap.NO_SUCH_OBJECT), (records[2], ValueError), (records[3], ValueError)]
    assert "newsuperior" not in str(failures[1][1]) and "under" in str(failures[1][1])
    assert "1.2.3.4" in str(failures[2][1])
    # a control that is not critical may go unsent
    assert _tree(root_conn)[UNIT]["description"] == [b"d"]


# ---------------------------------------------------------------------------
# The format itself

def _read(data, **kwargs):
    return list(ldap.ldif.read(io.BytesIO(data), **kwargs))


def test_read_the_forms_of_the_format():
    data = (b"version: 1\r\n# a comment\r\n#  folded\r\n  comment\r\ndn: cn=a,dc=x\r\n"
            b"objectClass: top\r\nCN: one\r\ncn:two\r\ncn:   three\r\ndescr\r\n iption:: "
            + base64.b64encode(b"\x00bin") + b"\r\nempty:\r\n\r\n\r\n\r\n"
            b"dn:: " + base64.b64encode("cn=\u00e9,dc=x".encode()) + b"\n"
            b"control: 1.2.840.113556.1.4.805 true\ncontrol: 1.2.3 false:: AAE=\n"
            b"changetype: delete\n\n"
            b"dn: cn=b,dc=x\nchangetype: modify\nadd: cn\ncn: x\n-\ndelete: sn\n-\n"
            b"replace: mail\nmail: a@b\nmail: c@d\n-\ndelete: l\nl: here\n\n"
            b"dn: cn=c,dc=x\nchangetype: moddn\nnewrdn:: " + base64.b64encode("cn=\u00fc".encode())
            + b"\ndeleteoldrdn: 0\nnewsuperior: dc=y\n\n"
            b"# only a comment\n\n"
            b"dn: cn=d,dc=x\nchangetype: add\ncn: d\nsn: s\n")
    assert _read(data) == [
        Entry("cn=a,dc=x", {"objectClass": [b"top"], "CN": [b"one", b"two", b"three"],
                            "description": [b"\x00bin"], "empty": [b""]}),
        Change("cn=\u00e9,dc=x", "delete",
               controls=[("1.2.840.113556.1.4.805", True, None), ("1.2.3", False, b"\x00\x01")]),
        Change("cn=b,dc=x", "modify", modlist=[
            (ldap.MOD_ADD, "cn", [b"x"]), (ldap.MOD_DELETE, "sn", None),
            (ldap.MOD_REPLACE, "mail", [b"a@b", b"c@d"]), (ldap.MOD_DELETE, "l", [b"here"])]),
        Change("cn=c,dc=x", "modrdn", newrdn="cn=\u00fc", deleteoldrdn=False,
               newsuperior="dc=y"),
        Change("cn=d,dc=x", "add", attrs={"cn": [b"d"], "sn": [b"s"]}),
    ]
    with pytest.raises(TypeError, match="binary"):
        list(ldap.ldif.read(io.StringIO("dn: cn=a\n")))


def test_one_attribute_spelt_several_ways():
    """Each record gathers the values under its own first spelling, however the records
    before it spelt the name."""
    data = (b"dn: cn=a\ncn: a\nsn: s\n\ndn: cn=b\nCN: b\ncn: c\nsn: s\n\n"
            b"dn: cn=c\ncn: d\nSN: s\n\n" * 2)
    assert _read(data) == [("cn=a", {"cn": [b"a"], "sn": [b"s"]}),
                           ("cn=b", {"CN": [b"b", b"c"], "sn": [b"s"]}),
                           ("cn=c", {"cn": [b"d"], "SN": [b"s"]})] * 2


BAD = [
    (b"dn: a\nfoo\n", 2, "no colon"),
    (b"# c\n\ncn: x\n", 3, "starts with dn:"),
    (b"dn: a\n\n\ndn: b\nx:: !!\n", 5, "not base64"),
    (b"version: 2\ndn: a\n", 1, "version"),
    (b"dn: b\nchangetype: modify\nadd: cn\nsn: x\n-\n", 4, "modification of 'cn'"),
    (b"dn: b\nchangetype: modify\nfrob: cn\n-\n", 3, "add:, delete: or replace:"),
    (b"dn: a\r\nc\r\n n: 1\r\nb@d: 1\r\n", 4, "not an attribute name"),
    (b"dn: a\ncn: 1\ndn: b\n", 3, "a second dn:"),
    (b"dn: a\ncn: 1\nchangetype: add\n", 3, "after the dn:"),
    (b"dn: a\nchangetype: rename\n", 2, "unknown changetype"),
    (b"dn: a\nchangetype: modrdn\nnewrdn: cn=b\n", 2, "deleteoldrdn"),
    (b"dn: a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: yes\n", 4, "0 or 1"),
    (b"dn: a\nchangetype: delete\ncn: x\n", 3, "nothing after"),
    (b"dn: a\nchangetype: add\n", 2, "no attributes"),
    (b"dn: a\ncontrol: 1.2.3 true\ncn: x\n", 3, "change records only"),
    (b"dn: a\ncontrol: cn true\nchangetype: delete\n", 2, "OID"),
    (b" continued\ndn: a\n", 1, "continuation"),
    (b"dn: a\n" + b"cn: x\n" * 5000 + b"bad\n", 5002, "no colon"),
    (b"version: 1\n\ndn: a\nfoo\n", 4, "no colon"),
    (b"version: 1\ndn: a\ncn: b\n\n\n\ndn: c\nfoo\n", 8, "no colon"),
    (b"# c\n#  d\n e\ndn: a\ncn: b\n  c\nfoo\n", 7, "no colon"),
]


@pytest.mark.parametrize("data,line,why", BAD)
def test_bad_input_names_its_line(data, line, why):
    with pytest.raises(ldap.ldif.LDIFError) as caught:
        _read(data)
    assert caught.value.line == line
    assert str(caught.value).startswith(f"line {line}: ") and why in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_url_values_only_when_asked_and_only_files(tmp_path):
    path = tmp_path / "photo file.bin"
    path.write_bytes(b"\x00\xffphoto")
    url = path.as_uri().encode()
    data = b"dn: cn=a\njpegPhoto:< " + url + b"\n"
    with pytest.raises(ValueError, match="line 2: .*allow_urls"):
        _read(data)
    assert _read(data, allow_urls=True) == [Entry("cn=a", {"jpegPhoto": [b"\x00\xffphoto"]})]
    for other in (b"http://example.com/x", b"file://elsewhere/etc/hostname", b"file:relative",
                  url + b".missing"):
        with pytest.raises(ValueError, match="line 2: "):
            _read(b"dn: cn=a\njpegPhoto:< " + other + b"\n", allow_urls=True)


def test_read_and_write_stream():
    """A record is answered as soon as it is read, and records are written as they come: an
    endless source gives its first records, and a long run is written in small pieces."""
    class Endless(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            chunk = b"dn: cn=x\ncn: x\n\n" * (len(buffer) // 16)
            buffer[:len(chunk)] = chunk
            return len(chunk)

    records = ldap.ldif.read(io.BufferedReader(Endless()))
    assert [next(records) for _ in range(3)] == [("cn=x", {"cn": [b"x"]})] * 3

    class Sink(io.RawIOBase):
        largest = 0

        def writable(self):
            return True

        def write(self, data):
            Sink.largest = max(Sink.largest, len(data))
            return len(data)

    many = (Entry(f"cn={i}", {"cn": [str(i).encode()], "description": [LONG]})
            for i in range(20000))
    assert ldap.ldif.write(Sink(), many) == 20000
    assert 0 < Sink.largest < 2**20


@pytest.mark.parametrize("value,line", [
    (b"plain", "cn: plain\n"),
    (b"", "cn:\n"),
    ("caf\u00e9", "cn:: " + base64.b64encode("caf\u00e9".encode()).decode() + "\n"),
    (b" lead", "cn:: IGxlYWQ=\n"),
    (b"end ", "cn:: ZW5kIA==\n"),
    (b":x", "cn:: Ong=\n"),
    (b"<x", "cn:: PHg=\n"),
    (b"a\rb", "cn:: YQ1i\n"),
    (b"a\x00", "cn:: YQA=\n"),
    (b"in: side", "cn: in: side\n"),
])
def test_write_base64_for_what_is_not_a_safe_string(value, line):
    out = io.BytesIO()
    ldap.ldif.write(out, [("cn=a", {"cn": value})])
    assert out.getvalue().decode() == "dn: cn=a\n" + line
    assert _read(out.getvalue()) == [("cn=a", {"cn": [value.encode() if isinstance(value, str)
                                                      else value]})]


def test_write_folds_at_wrap_and_refuses_what_is_no_ldif():
    out = io.BytesIO()
    ldap.ldif.write(out, [Entry("cn=a", {"description": [b"x" * 100]})], wrap=30)
    lines = out.getvalue().decode().splitlines()
    assert max(map(len, lines)) == 30 and all(line.startswith(" ") for line in lines[2:])
    assert "".join(line[1:] if line.startswith(" ") else line for line in lines[1:]) \
        == "description: " + "x" * 100
    for records, kwargs in [([("cn=a", {"bad name": [b"x"]})], {}),
                            ([Change("cn=a", "modify", modlist=[(7, "cn", None)])], {}),
                            ([("cn=a", {"cn": [b"x"]})], {"wrap": 1})]:
        with pytest.raises(ValueError):
            ldap.ldif.write(io.BytesIO(), records, **kwargs)
    with pytest.raises(TypeError):
        ldap.ldif.write(io.BytesIO(), [("cn=a", {"cn": [1]})])
    with pytest.raises(ValueError, match="changetype"):
        Change("cn=a", "rename")


# ---------------------------------------------------------------------------
# modlist

def test_modlist_add_and_diff():
    assert ldap.modlist.add({"cn": "a", "CN": [b"b"], "sn": [], "mail": None, "l": [b"x"]}) \
        == [("cn", ["a", b"b"]), ("l", [b"x"])]
    old = {"cn": [b"a"], "sn": [b"s"], "mail": [b"1", b"2"], "l": [b"x"], "title": []}
    new = {"CN": [b"a"], "mail": [b"2", b"1"], "l": [b"y"], "title": [b"t"],
           "description": "d", "sn": []}
    assert ldap.modlist.diff(old, new) == [
        (ldap.MOD_REPLACE, "l", [b"y"]), (ldap.MOD_ADD, "title", [b"t"]),
        (ldap.MOD_ADD, "description", ["d"]), (ldap.MOD_DELETE, "sn", None)]
    assert ldap.modlist.diff(new, new) == [] and ldap.modlist.diff({"cn": "a"}, {"cn": b"a"}) == []


def test_modlist_diff_turns_an_entry_into_another(directory, root_conn):
    dn = f"uid=bjensen,ou=People,{SUFFIX}"
    old = root_conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)")[0][1]
    new = {name.upper(): list(values) for name, values in old.items() if name != "telephoneNumber"}
    new["MAIL"] = [b"babs@example.com", b"b2@example.com"]
    new["DESCRIPTION"] = [b"changed"]
    new["TITLE"] = old.get("title", []) + [b"Chief"]
    root_conn.modify_s(dn, ldap.modlist.diff(old, new))
    now = root_conn.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)")[0][1]
    assert {k.lower(): sorted(v) for k, v in now.items()} \
        == {k.lower(): sorted(v) for k, v in new.items()}


# ---------------------------------------------------------------------------
# The quick reader of content records and its hand-over to the careful one

def _careful_only(text, at, final, first, entry_type):
    """A quick reader that takes no record: it only frames them, so every record goes the
    careful way."""
    lines = 0
    while True:
        nl = text.find(b"\n", at)
        if nl < 0:
            if not final:
                return [], at, lines, -1, first
            break
        if text[at:nl] not in (b"", b"\r"):
            break
        at, lines = nl + 1, lines + 1
    if at >= len(text):
        return [], at, lines, -1, first
    end = at
    while True:
        nl = text.find(b"\n", end)
        if nl < 0:
            if not final:
                return [], at, lines, -1, first
            return [], at, lines, len(text), first
        if text[end:nl] in (b"", b"\r"):
            return [], at, lines, end, first
        end = nl + 1


def _outcome(data, chunk, monkeypatch, careful=False):
    """What read gives for data read `chunk` bytes at a time: the records, or the error's line
    and message, and the records before it."""
    with monkeypatch.context() as m:
        m.setattr(ldap.ldif, "_CHUNK", chunk)
        if careful:
            m.setattr(ldap.ldif, "_ldif_entries", _careful_only)
        got = []
        try:
            for record in ldap.ldif.read(io.BytesIO(data)):
                got.append((type(record), record))
        except ldap.ldif.LDIFError as e:
            return got, (e.line, str(e))
        return got, None


LONG64 = base64.b64encode(bytes(range(256)))
QUICK_AND_CAREFUL = [
    b"dn: cn=a\ncn: a\n\ndn: cn=b\nsn: b\n",
    b"\n\n\ndn: cn=a\ncn: a\n\n\n\n",
    b"version: 1\n\n# a comment\ndn: cn=a\ncn:  spaced \nCN: b\ncn:c\nsn:\n",
    b"version: 1\r\ndn: cn=a\r\ncn: a\r\n\r\ndn: cn=b\r\n",
    b"# first\n\nversion: 1\n\ndn: cn=a\n",
    b"VERSION:   1  \ndn: cn=a\n",
    b"dn: cn=a\ndescription: fol\n ded\n  twice\n \n\ndn: cn=b\n",
    b"dn:: " + base64.b64encode("cn=J\u00fcrgen".encode()) + b"\ndn2x: 1\n",
    b"dn: cn=\xff\xfe\ncn:: " + LONG64[:30] + b"\n " + LONG64[30:] + b"\n",
    b"dn: cn=a\nb:: " + LONG64 + b"  \nc::\nd:: \ne:: AAE=\nf:: AA==\n",
    b"dn: cn=a\nb:: abcd=\nc:: ab=\n",                          # loose base64
    b"dn: cn=a\ncn: x\n# note\n folded into the note\ncn: y\n#\ndn2: z\n",
    b"dn: cn=a\ncn: a\rb\n\ndn: cn=b\ncn: b\r\r\n",              # a lone CR
    b"dn: cn=a\ncn: a\r",
    b"dn: cn=a\n\ndn: cn=b\nchangetype: delete\n\ndn: cn=c\ncn: c\n",
    b"dn: cn=a\ncontrol: 1.2.3 true\nchangetype: delete\n\n\ndn: cn=c\n",
    b"dn: cn=a\ncn:< file:///nonexistent\n\ndn: cn=b\n",
    b"dn: cn=a\ncn;lang-de: x\nCN;LANG-DE: y\n2.5.4.3: z\n",
    b"dn: cn=a\ncn:\n : folded marker\n",
    b"dn: c\n n=a\nc\n n: folded name\n",
    b"dn: cn=a\ncn: 1\n\n dn: cn=b\n",
    b"dn: cn=a\ncn: 1\n\ndn: cn=b\ncn: x\nsn\n\ndn: cn=c\n",
    b"dn: cn=a\ncn: 1\ndn: cn=b\n",
    b"dn: cn=a\n\n\ncn: 1\n",
    b"dn: cn=a\nb:: !!\n",
    b"version: 2\n\ndn: cn=a\n",
    b"",
    b"\n",
    b"# only comments\n#\n",
    # more records than the quick reader answers at one call, around a change record
    b"".join(b"dn: cn=%d\ncn: %d\n\n" % (i, i) for i in range(150)) + b"dn: cn=x\n"
    b"changetype: delete\n\n" + b"".join(b"dn: cn=%d\nsn: %d\n\n" % (i, i) for i in range(150)),
]


@pytest.mark.parametrize("data", QUICK_AND_CAREFUL)
def test_quick_reader_reads_as_the_careful_one_at_any_chunk_size(data, monkeypatch):
    expected = _outcome(data, 1 << 18, monkeypatch, careful=True)
    for chunk in (1, 2, 3, 7, 16, 1 << 18):
        assert _outcome(data, chunk, monkeypatch) == expected, chunk
        assert _outcome(data, chunk, monkeypatch, careful=True) == expected, chunk


@pytest.mark.parametrize("data,line,why", BAD)
def test_bad_input_names_its_line_at_any_chunk_size(data, line, why, monkeypatch):
    for chunk in (1, 5, 64):
        got, error = _outcome(data, chunk, monkeypatch)
        assert error is not None and error[0] == line and why in error[1], chunk


def test_quick_reader_takes_content_records_and_hands_over_the_rest(monkeypatch):
    """Content records go the quick way, around a change record, a URL and a fold cut by the
    chunk's end; the careful way takes just the records it is handed, with their lines."""
    taken = []

    def spy(*args):
        answer = ldap._ldap._ldif_entries(*args)
        taken.extend(entry.dn for entry in answer[0])
        return answer

    record = b"dn: cn=%d\nobjectClass: person\ndescription: a long value that is fo\n lded\n\n"
    data = (record % 1 + b"dn: cn=x\nchangetype: delete\n\n" + record % 2
            + b"dn: cn=y\njpegPhoto:< file:///nonexistent\n\n" + record % 3
            + b"dn: cn=z\nchangetype: modify\nadd: cn\n" + b"cn: v\n" * 3 + b"bad\n")
    cut = data.index(b"fo\n lded", data.index(b"cn=2")) + 3      # between a line and its fold
    monkeypatch.setattr(ldap.ldif, "_ldif_entries", spy)
    monkeypatch.setattr(ldap.ldif, "_CHUNK", cut)
    read = ldap.ldif.read(io.BytesIO(data))
    assert [next(read) for _ in range(3)] == [
        Entry("cn=1", {"objectClass": [b"person"],
                       "description": [b"a long value that is folded"]}),
        Change("cn=x", "delete"),
        Entry("cn=2", {"objectClass": [b"person"],
                       "description": [b"a long value that is folded"]})]
    with pytest.raises(ValueError, match="line 15: .*URL"):
        next(read)
    assert taken == ["cn=1", "cn=2"]
    got, error = _outcome(data.replace(b"jpegPhoto:<", b"jpegPhoto:"), 1 << 18, monkeypatch)
    assert [r for _, r in got][3:] == [Entry("cn=y", {"jpegPhoto": [b"file:///nonexistent"]}),
                                       Entry("cn=3", got[0][1].attrs)]
    assert error[0] == data.count(b"\n") and "no colon" in error[1]
