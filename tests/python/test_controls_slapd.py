"""Each control against slapd: the password policy and sorting overlays, and the controls the
server itself speaks. The expected answers come from the command-line tools run against the
same server (ldapsearch -E, ldapmodify -e, ldapwhoami -e), or from a plain search of the same
entries."""

import datetime
import os
import re
import shutil
import subprocess

import pytest

import ldap
from ldap import controls as C
from tests.support.harness import HANG_GUARD, started
from tests.support.slapd import Slapd, SlapdError

SUFFIX = "dc=example,dc=com"
PEOPLE = f"ou=people,{SUFFIX}"
POLICY = f"cn=default,ou=policies,{SUFFIX}"
PASSWORD = "secret"
# One person a surname, so that a sort by surname gives one order.
SURNAMES = {"ann": "Moss", "ben": "Abel", "cy": "Young", "di": "Kern", "ed": "Zorn"}
# A day's validity with a warning from the first second, three grace binds, two failures lock.
POLICY_LDIF = f"""dn: {POLICY}
objectClass: pwdPolicy
objectClass: person
cn: default
sn: policy
pwdAttribute: userPassword
pwdMaxAge: 86400
pwdExpireWarning: 86400
pwdGraceAuthNLimit: 3
pwdLockout: TRUE
pwdMaxFailure: 2
pwdLockoutDuration: 600
"""


def _person(uid, sn, *extra):
    lines = [f"dn: uid={uid},{PEOPLE}", "objectClass: inetOrgPerson", f"uid: {uid}",
             f"cn: {uid}", f"sn: {sn}", f"userPassword: {PASSWORD}", *extra]
    return "\n".join(lines) + "\n"


def _ldif():
    an_hour_ago = (datetime.datetime.now(datetime.timezone.utc)
                   - datetime.timedelta(hours=1)).strftime("%Y%m%d%H%M%SZ")
    blocks = [
        f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
        "o: Example\n",
        f"dn: ou=policies,{SUFFIX}\nobjectClass: organizationalUnit\nou: policies\n",
        POLICY_LDIF,
        f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people\n",
        f"dn: ou=policy,{SUFFIX}\nobjectClass: organizationalUnit\nou: policy\n",
        # A referral object (RFC 3296): what ManageDsaIT reads as an entry.
        f"dn: ou=elsewhere,{SUFFIX}\nobjectClass: referral\nobjectClass: extensibleObject\n"
        f"ou: elsewhere\nref: ldap://127.0.0.1:9/ou=elsewhere,{SUFFIX}\n",
    ]
    blocks += [_person(uid, sn, f"mail: {uid}@example.com", f"mail: {uid}@example.net",
                       *([f"authzTo: dn.exact:uid=ben,{PEOPLE}"] if uid == "ann" else []))
               for uid, sn in SURNAMES.items()]
    # Password policy subjects, outside the people the sorts read. Each case has a twin, so
    # that the tool and the module each spend their own grace bind or failure.
    policy = f"ou=policy,{SUFFIX}"
    for who in ("tool", "ours"):
        blocks.append(_person(f"warned-{who}", "W", f"pwdChangedTime: {an_hour_ago}")
                      .replace(PEOPLE, policy))
        blocks.append(_person(f"expired-{who}", "E", "pwdChangedTime: 20000101000000Z")
                      .replace(PEOPLE, policy))
        blocks.append(_person(f"locked-{who}", "L", "pwdAccountLockedTime: 000001010000Z")
                      .replace(PEOPLE, policy))
    return "\n".join(blocks)


def _subject(uid):
    return f"uid={uid},ou=policy,{SUFFIX}"


@pytest.fixture(scope="module")
def server():
    # authzTo on the identity that binds says whom it may act as.
    s = started(Slapd(ldif=_ldif(), extra_config="authz-policy to", overlays=[
        ("ppolicy", [f"ppolicy_default {POLICY}", "ppolicy_use_lockout"]), "sssvlv"]))
    yield s
    s.stop()


@pytest.fixture
def root(server):
    conn = ldap.open(server.host, server.port)
    conn.simple_bind_s(server.root_dn, server.root_pw)
    yield conn
    if conn.valid:
        conn.unbind_s()


def _one(controls, kind):
    found = [c for c in controls if isinstance(c, kind)]
    assert len(found) == 1, controls
    return found[0]


def _tool(server, name, *args, bind=True):
    """The tool's output, failure included: ldapwhoami prints the policy's answer on stderr, and
    exits 49 for a refused bind."""
    cmd = [shutil.which(name), "-x", "-H", server.uri]
    if bind:
        cmd += ["-D", server.root_dn, "-y", os.path.join(server.folder, "rootpw")]
    done = subprocess.run(cmd + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=server.tool_env(), timeout=HANG_GUARD)
    return done.stdout + done.stderr


def _dns(ldif_text):
    return [line[4:] for line in ldif_text.splitlines() if line.startswith("dn: ")]


# -- password policy --------------------------------------------------------------------------


def _policy_bind(server, uid):
    conn = ldap.open(server.host, server.port)
    try:
        return conn.simple_bind_s(_subject(uid), PASSWORD, controls=[C.PasswordPolicy()],
                                  response=True)
    finally:
        conn.unbind()


def test_a_successful_bind_reads_the_expiry_warning(server):
    said = _tool(server, "ldapwhoami", "-D", _subject("warned-tool"), "-w", PASSWORD,
                 "-e", "ppolicy", bind=False)
    tool_seconds = int(re.search(r"Password expires in (\d+) seconds", said).group(1))

    answer = _policy_bind(server, "warned-ours")

    assert isinstance(answer, ldap.Result)
    policy = _one(answer.controls, C.PasswordPolicyResponse)
    # The clock only runs on between the two binds.
    assert 0 < policy.expires_in <= tool_seconds
    assert policy.grace_remaining is None and policy.error is None


def test_a_successful_bind_reads_the_grace_logins_left(server):
    said = _tool(server, "ldapwhoami", "-D", _subject("expired-tool"), "-w", PASSWORD,
                 "-e", "ppolicy", bind=False)
    tool_grace = int(re.search(r"(\d+) grace logins remain", said).group(1))

    policy = _one(_policy_bind(server, "expired-ours").controls, C.PasswordPolicyResponse)

    assert policy.grace_remaining == tool_grace
    assert policy.expires_in is None and policy.error is None


def test_a_failed_bind_tells_why_in_the_exception(server):
    said = _tool(server, "ldapwhoami", "-D", _subject("locked-tool"), "-w", PASSWORD,
                 "-e", "ppolicy", bind=False)
    assert "Account locked" in said

    conn = ldap.open(server.host, server.port)
    with pytest.raises(ldap.INVALID_CREDENTIALS) as raised:
        conn.simple_bind_s(_subject("locked-ours"), PASSWORD, controls=[C.PasswordPolicy()])
    conn.unbind()

    policy = _one(raised.value.args[0]["controls"], C.PasswordPolicyResponse)
    assert policy.error == "accountLocked"
    assert raised.value.controls == raised.value.args[0]["controls"]


# -- sorting and virtual list views -------------------------------------------------------------


@pytest.mark.parametrize("key", ["sn:caseIgnoreOrderingMatch", "-sn:caseIgnoreOrderingMatch"])
def test_sort_gives_the_servers_order(server, root, key):
    tool_order = _dns(server.ldapsearch("-b", PEOPLE, "-s", "one", "-E", f"sss={key}",
                                        "(uid=*)", "sn"))

    answer = root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["sn"],
                           controls=[C.Sort([key])], response=True)

    assert [dn for dn, _ in answer.data] == tool_order
    assert len(tool_order) == len(SURNAMES)
    assert _one(answer.controls, C.SortResult).result == 0


def test_a_critical_sort_on_an_unknown_attribute_is_refused(server, root):
    with pytest.raises(SlapdError) as tool:
        server.ldapsearch("-b", PEOPLE, "-s", "one", "-E", "!sss=nosuchattr", "(uid=*)")
    assert tool.value.returncode == 16   # noSuchAttribute

    with pytest.raises(ldap.NO_SUCH_ATTRIBUTE):
        root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)",
                      controls=[C.Sort(["nosuchattr"], critical=True)])


def _sorted_people(server):
    return _dns(server.ldapsearch("-b", PEOPLE, "-s", "one", "-E",
                                  "sss=sn:caseIgnoreOrderingMatch", "(uid=*)", "sn"))


@pytest.mark.parametrize("before, after, where, first, last", [
    # By offset: the first entry and the one after it.
    (0, 1, {"offset": 1, "count": 0}, 0, 2),
    # By offset, around the third.
    (1, 1, {"offset": 3, "count": 0}, 1, 4),
    # By value: the first surname at or after "N" (Young) and the one before it.
    (1, 0, {"assertion": "N"}, 2, 4),
])
def test_a_virtual_list_view_reads_one_window(server, root, before, after, where, first, last):
    order = _sorted_people(server)

    answer = root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["sn"], controls=[
        C.Sort(["sn:caseIgnoreOrderingMatch"]), C.VirtualListView(before, after, **where)],
        response=True)

    assert [dn for dn, _ in answer.data] == order[first:last]
    view = _one(answer.controls, C.VirtualListViewResponse)
    assert view.result == 0
    assert view.count == len(order)
    assert view.target == first + before + 1
    assert isinstance(view.context, (bytes, type(None)))


def test_a_virtual_list_view_without_a_sort_is_the_servers_error(root):
    with pytest.raises(ldap.error) as raised:
        root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)",
                      controls=[C.VirtualListView(0, 1, offset=1, count=0)])
    assert raised.value.args[0]["desc"]


# -- read-entry and assertions ------------------------------------------------------------------


def test_pre_and_post_read_show_the_entry_around_a_change(server, root):
    dn = f"uid=di,{PEOPLE}"
    before = root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["sn"])[0][1]
    try:
        answer = root.modify_s(dn, [(ldap.MOD_REPLACE, "sn", b"Kernel")],
                               controls=[C.PreRead(["sn"]), C.PostRead(["sn"])], response=True)
        after = root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["sn"])[0][1]
    finally:
        root.modify_s(dn, [(ldap.MOD_REPLACE, "sn", SURNAMES["di"].encode())])

    pre, post = (c for c in answer.controls if isinstance(c, C.ReadEntry))
    assert (pre.dn, pre.attrs) == (dn, before)
    assert (post.dn, post.attrs) == (dn, after)
    assert answer.data is None


def test_post_read_on_an_add(root):
    dn = f"uid=new,{PEOPLE}"
    answer = root.add_s(dn, [("objectClass", b"inetOrgPerson"), ("uid", b"new"),
                             ("cn", b"new"), ("sn", b"Newton")],
                        controls=[C.PostRead(["sn", "uid"])], response=True)
    try:
        post = _one(answer.controls, C.ReadEntry)
        assert post.dn == dn
        assert post.attrs == {"sn": [b"Newton"], "uid": [b"new"]}
    finally:
        root.delete_s(dn)


def test_an_assertion_makes_the_change_conditional(server, root):
    dn = f"uid=ann,{PEOPLE}"
    with pytest.raises(SlapdError) as tool:
        server.ldapmodify(f"dn: {dn}\nchangetype: modify\nreplace: sn\nsn: X\n",
                          "-e", "assert=(sn=Nope)")
    assert tool.value.returncode == 122

    with pytest.raises(ldap.ASSERTION_FAILED):
        root.modify_s(dn, [(ldap.MOD_REPLACE, "sn", b"X")], controls=[C.Assertion("(sn=Nope)")])
    with pytest.raises(ldap.ASSERTION_FAILED):
        root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", controls=[C.Assertion("(sn=Nope)")])
    assert root.compare_s(dn, "sn", SURNAMES["ann"]) == 1

    root.modify_s(dn, [(ldap.MOD_REPLACE, "sn", b"Mossy")],
                  controls=[C.Assertion(f"(sn={SURNAMES['ann']})")])
    root.modify_s(dn, [(ldap.MOD_REPLACE, "sn", SURNAMES["ann"].encode())])


def test_matched_values_return_only_the_matching_values(server, root):
    dn = f"uid=cy,{PEOPLE}"
    wanted = "(mail=cy@example.net)"
    tool = server.ldapsearch("-b", dn, "-s", "base", "-E", f"mv={wanted}", "(objectClass=*)",
                             "mail")
    tool_values = [line[6:].encode() for line in tool.splitlines() if line.startswith("mail: ")]

    entries = root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["mail"],
                            controls=[C.MatchedValues(wanted)])

    assert entries == [(dn, {"mail": tool_values})]
    assert tool_values == [b"cy@example.net"]


# -- acting on referrals, as another identity, on the master, past the schema --------------------


def test_manage_dsa_it_reads_a_referral_object_as_an_entry(server, root):
    dn = f"ou=elsewhere,{SUFFIX}"
    tool = server.ldapsearch("-M", "-b", dn, "-s", "base", "(objectClass=*)", "ref")
    root.options = 0   # referrals not followed: without the control the server refers
    try:
        with pytest.raises(ldap.REFERRAL):
            root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["ref"])
        entries = root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["ref"],
                                controls=[C.ManageDsaIT()])
    finally:
        root.options = ldap.OPT_REFERRALS
    assert _dns(tool) == [dn]
    assert entries == [(dn, {"ref": [f"ldap://127.0.0.1:9/{dn}".encode()]})]


def test_proxied_authorization_acts_as_another_identity(server):
    ann = f"uid=ann,{PEOPLE}"
    ben, cy = f"dn:uid=ben,{PEOPLE}", f"dn:uid=cy,{PEOPLE}"
    tool = _tool(server, "ldapwhoami", "-D", ann, "-w", PASSWORD, "-e", f"!authzid={ben}",
                 bind=False).strip()
    refused = _tool(server, "ldapwhoami", "-D", ann, "-w", PASSWORD, "-e", f"!authzid={cy}",
                    bind=False)
    assert tool == ben and "(123)" in refused

    conn = ldap.open(server.host, server.port)
    try:
        conn.simple_bind_s(ann, PASSWORD)
        assert conn.whoami_s(controls=[C.ProxiedAuthz(ben)]) == ben
        with pytest.raises(ldap.AUTHORIZATION_DENIED):
            conn.whoami_s(controls=[C.ProxiedAuthz(cy)])
        assert conn.whoami_s() == f"dn:{ann}"
    finally:
        conn.unbind()
    assert C.ProxiedAuthz(ben).critical


def test_dont_use_copy_reads_the_master(root):
    plain = root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=ed)")
    assert root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=ed)",
                         controls=[C.DontUseCopy()]) == plain


def test_relax_lets_the_root_set_an_operational_attribute(root):
    dn = f"uid=ed,{PEOPLE}"
    change = [(ldap.MOD_REPLACE, "pwdChangedTime", b"20100101000000Z")]
    with pytest.raises(ldap.CONSTRAINT_VIOLATION):
        root.modify_s(dn, change)
    root.modify_s(dn, change, controls=[C.Relax()])
    got = root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["pwdChangedTime"])
    assert got[0][1]["pwdChangedTime"] == [b"20100101000000Z"]


def test_paged_results_as_a_control_of_its_own(server, root):
    everyone = _dns(server.ldapsearch("-b", PEOPLE, "-s", "one", "(uid=*)", "1.1"))
    seen, cookie = [], b""
    while True:
        answer = root.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"],
                               controls=[C.PagedResults(2, cookie)], response=True)
        assert len(answer.data) <= 2
        seen += [dn for dn, _ in answer.data]
        cookie = _one(answer.controls, C.PagedResults).cookie
        if not cookie:
            break
    assert sorted(seen) == sorted(everyone)


# -- what slapd does not speak -----------------------------------------------------------------

# Active Directory's controls. slapd lists none of them, so as critical controls it refuses
# each, and as non-critical ones it goes on without them.
AD_CONTROLS = [C.SubtreeDelete, C.PermissiveModify, C.ShowDeleted, C.ExtendedDN]


@pytest.mark.parametrize("kind", AD_CONTROLS, ids=lambda k: k.__name__)
def test_active_directorys_controls_on_slapd(root, kind):
    control = kind()
    dn = f"uid=ben,{PEOPLE}"
    critical = C.Control(control.oid, control.value, True)
    with pytest.raises(ldap.UNAVAILABLE_CRITICAL_EXTENSION):
        root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", controls=[critical])
    assert root.search_s(dn, ldap.SCOPE_BASE, "(objectClass=*)", ["uid"],
                         controls=[control]) == [(dn, {"uid": [b"ben"]})]

