"""User-friendly-name searches against slapd: resolving names component by component, the
prefix, filter configuration files and their failures."""

import errno
import os

import pytest

import ldap

SUFFIX = "dc=example,dc=com"
PEOPLE = "ou=People," + SUFFIX
UNITS = "ou=Units," + SUFFIX
BJENSEN = "uid=bjensen," + PEOPLE
BJENSEN2 = "uid=bjensen2," + PEOPLE


def _dns(conn, ufn):
    return sorted(dn for dn, _ in conn.ufn_search_s(ufn, ["1.1"]))


def _config(tmp_path, text, name="filters.conf"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("ufn, expected", [
    # one component: looked for anywhere under the naming contexts
    ("bjensen", [BJENSEN]),
    ("Babs Jensen", [BJENSEN]),
    ("bjensen@example.com", [BJENSEN]),
    ("B. Jensen", [BJENSEN, BJENSEN2]),
    ("Example", [SUFFIX]),
    # two and three components, most specific first
    ("Babs Jensen, Example", [BJENSEN]),
    ("Jensen, People", [BJENSEN, BJENSEN2]),
    ("Babs Jensen, People, Example", [BJENSEN]),
    ("Sales, Units, Example", ["ou=Sales," + UNITS]),
    ("Lab, Research, Units, Example", ["ou=Lab,ou=Research," + UNITS]),
    # the first component is searched as a subtree, the ones between only one level down
    ("Lab, Units", ["ou=Lab,ou=Research," + UNITS]),
    # blanks around components do not matter; case does not either
    ("  babs jensen ,people ", [BJENSEN]),
])
def test_names_resolve(conn, ufn, expected):
    assert _dns(conn, ufn) == expected


@pytest.mark.parametrize("ufn", [
    "Nobody Here",
    "Babs Jensen, Units",           # the person is not under that unit
    "Lab, Units, People",           # "Units" is not below People
    "Lab, Research, Example",       # Research is two levels down, the search goes one
    "Babs Jensen, Nowhere, Example",
    "*",                            # a star typed is a star, not a wildcard
])
def test_nothing_found_is_no_such_object(conn, ufn):
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.ufn_search_s(ufn, ["cn"])


def test_attributes_attrsonly_and_the_whole_entry(conn, base_entries):
    assert conn.ufn_search_s("Babs Jensen, People", ["cn", "uid"]) == [
        (BJENSEN, {"cn": [b"Babs Jensen"], "uid": [b"bjensen"]})]
    assert conn.ufn_search_s("bjensen", ["cn"], 1) == [(BJENSEN, {"cn": []})]
    [(dn, attrs)] = conn.ufn_search_s("Kirsten Vaughan, Example", None)
    assert dn == "uid=kvaughan," + PEOPLE
    assert attrs["jpegPhoto"] == base_entries[dn]["jpegPhoto"]


@pytest.mark.parametrize("ufn", ["", "  ", "Babs,,Example", "Babs Jensen,", '"Babs, Example',
                                 "x" * 300])
def test_malformed_names_are_refused(conn, ufn):
    with pytest.raises(ldap.PARAM_ERROR):
        conn.ufn_search_s(ufn, ["cn"])


def test_a_failed_search_ends_the_ufn_search_with_its_code(conn):
    # Two Jensens, one allowed: the size limit of the session applies to every step.
    conn.sizelimit = 1
    with pytest.raises(ldap.SIZELIMIT_EXCEEDED):
        conn.ufn_search_s("Jensen, People", ["cn"])
    assert _dns(conn, "Babs Jensen, People") == [BJENSEN]


# A configuration that finds people by description and knows domains only by dc.
DESCRIPTIONS = """\
# people by what they do
"ufn first"
    .*   " "   "(description=%v)"   "description"
"ufn intermediate"
    .*   " "   "(ou=%v)"   "unit"   subtree
"ufn last"
    .*   " "   "(dc=%v)"   "domain"
"""


def test_a_configuration_file_changes_what_is_found(conn, slapd, tmp_path):
    research = ["uid=abergin," + PEOPLE, "uid=rwong," + PEOPLE]
    assert _dns(conn, "Research, Example") == ["ou=Research," + UNITS]
    assert conn.ufn_setfilter(_config(tmp_path, DESCRIPTIONS)) is None
    assert _dns(conn, "Research, Example") == research
    # "People" is no domain, so a name ending there finds nothing with these filters ...
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.ufn_search_s("Research, People", ["cn"])
    assert _dns(conn, "Research, People, Example") == research
    # The settings belong to the connection.
    other = ldap.open(slapd.host, slapd.port)
    try:
        assert _dns(other, "Research, Example") == ["ou=Research," + UNITS]
    finally:
        other.unbind()


def test_the_scope_a_file_gives_is_used(conn, tmp_path):
    conn.ufn_setfilter(_config(tmp_path, """\
"ufn first"
    .*   " "   (ou=%v)   unit   base
"ufn intermediate"
    .*   " "   (ou=%v)   unit   subtree
"ufn last"
    .*   " "   (dc=%v)   domain
"""))
    # Research lies two levels below the domain: found by the intermediate subtree search.
    # The first component's base scope finds only the intermediate entry itself.
    assert _dns(conn, "Research, Research, Example") == ["ou=Research," + UNITS]
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.ufn_search_s("Lab, Research, Example", ["cn"])


def test_the_prefix_is_tried_when_nothing_is_found(conn, tmp_path):
    conn.ufn_setfilter(_config(tmp_path, DESCRIPTIONS))
    assert conn.ufn_setprefix("Example") is None
    research = ["uid=abergin," + PEOPLE, "uid=rwong," + PEOPLE]
    # "Research, People" alone finds nothing; with the prefix it is "Research, People, Example".
    assert _dns(conn, "Research, People") == research
    # A name found without the prefix does not use it.
    conn.ufn_setprefix("Nowhere")
    assert _dns(conn, "Research, Example") == research
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.ufn_search_s("Research, People", ["cn"])
    conn.ufn_setprefix("")
    with pytest.raises(ldap.NO_SUCH_OBJECT):
        conn.ufn_search_s("Research, People", ["cn"])


def test_filters_are_tried_in_order_and_entries_come_once(conn, tmp_path):
    conn.ufn_setfilter(_config(tmp_path, """\
"ufn first"
    .*   " "   (cn=Nobody)   "finds nothing"
               (uid=%v)      "user id"
               (objectClass=*)   "would find everything"
"ufn last"
    .*   " "   "(|(ou=%v)(ou=Research))"   "the unit and Research, which lies inside Units"
"""))
    assert _dns(conn, "bjensen") == [BJENSEN]
    # Both bases hold ou=Lab; it comes back once.
    conn.ufn_setfilter(_config(tmp_path, """\
"ufn first"
    .*   " "   (ou=%v)   "unit"
"ufn last"
    .*   " "   "(|(ou=%v)(ou=Research))"   "the unit and Research, which lies inside Units"
""", "overlap.conf"))
    assert _dns(conn, "Lab, Units") == ["ou=Lab,ou=Research," + UNITS]


def test_what_is_typed_cannot_change_a_filter(conn, tmp_path):
    conn.ufn_setfilter(_config(tmp_path, """\
"ufn first"
    .*   ""   "(|(uid=%v))"   "user id"
"""))
    assert _dns(conn, "bjensen") == [BJENSEN]
    # Put in as it is, this would make "(|(uid=x)(objectClass=*))" and find every entry.
    for ufn in ["x)(objectClass=*", "bjensen)", "bjensen\\", "bjensen*"]:
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            conn.ufn_search_s(ufn, ["cn"])


def _write(tmp, name, text):
    path = tmp / name
    path.write_text(text)
    return path


def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, expected", [
    (lambda tmp: tmp / "missing.conf", errno.ENOENT),
    (lambda tmp: tmp, errno.EISDIR),
    (_fifo, errno.EINVAL),                       # refused, without waiting for a writer
    (lambda tmp: _write(tmp, "big.conf", "# padding\n" * 200000), errno.EFBIG),
    (lambda tmp: _write(tmp, "tagless.conf", '    .* " " (cn=%v) name\n'), errno.EINVAL),
    (lambda tmp: _write(tmp, "bad.conf", '"ufn first"\n    .* " " (cn=%x) name\n'), errno.EINVAL),
    (lambda tmp: _write(tmp, "regex.conf", '"ufn first"\n    "[a-" " " (cn=%v) n\n'), errno.EINVAL),
])
def test_files_that_cannot_be_used_raise_errno(conn, tmp_path, make, expected):
    with pytest.raises(ldap.error) as raised:
        conn.ufn_setfilter(str(make(tmp_path)))
    assert type(raised.value) is ldap.error
    number, text = raised.value.args
    assert number == expected and text == os.strerror(expected)
    # The configuration in use stays: the built-in one here.
    assert _dns(conn, "Babs Jensen, People") == [BJENSEN]


def test_a_failed_load_keeps_the_loaded_configuration(conn, tmp_path):
    conn.ufn_setfilter(_config(tmp_path, DESCRIPTIONS))
    with pytest.raises(ldap.error):
        conn.ufn_setfilter(str(tmp_path / "missing.conf"))
    assert _dns(conn, "Research, Example") == ["uid=abergin," + PEOPLE, "uid=rwong," + PEOPLE]
