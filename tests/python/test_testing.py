"""ldap.testing: the throwaway slapd that users' tests start, and its pytest fixtures."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

import ldap
from ldap import testing

SUFFIX = "dc=example,dc=com"
SUPPORTED_BY_OVERLAY = {
    "ppolicy": b"1.3.6.1.4.1.42.2.27.8.5.1",       # the password policy control
    "syncprov": b"1.3.6.1.4.1.4203.1.9.1.1",       # sync request
    "sssvlv": b"1.2.840.113556.1.4.473",           # server-side sort
}


@pytest.fixture
def make_server():
    """make(**Server_arguments) -> a Server, not started, stopped after the test."""
    servers = []

    def make(*args, **kwargs):
        server = testing.Server(*args, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


def _bound(url, server, **options):
    conn = ldap.open(url, **options)
    conn.simple_bind_s(server.root_dn, server.root_pw)
    return conn


def _gone(pid, folder):
    return not os.path.exists(folder) and not os.path.exists(f"/proc/{pid}")


def _ou(name):
    return f"dn: ou={name},{SUFFIX}\nobjectClass: organizationalUnit\nou: {name}\n"


def test_server_starts_on_start_and_leaves_nothing_behind(make_server):
    server = make_server()
    assert server.pid is None and server.folder is None and not server.running
    server.start()
    pid, folder = server.pid, server.folder
    conn = _bound(server.url, server)
    [(dn, attrs)] = conn.search_s(SUFFIX, ldap.SCOPE_SUBTREE, "(objectClass=*)")
    assert dn == SUFFIX and b"dcObject" in attrs["objectClass"]
    server.load(_ou("People"))
    assert conn.search_s("ou=People," + SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ["ou"]) == [
        ("ou=People," + SUFFIX, {"ou": [b"People"]})]
    # The root password is the server's own, and only its hash is in the configuration.
    with open(os.path.join(folder, "slapd.conf")) as f:
        assert server.root_pw not in f.read()
    assert len(server.root_pw) >= 24 and testing.Server().root_pw != server.root_pw
    conn.unbind()
    server.stop()
    assert _gone(pid, folder) and server.pid is None and server.folder is None


def test_given_password_suffix_and_ldif_file(make_server, tmp_path):
    seed = tmp_path / "seed.ldif"
    seed.write_text("dn: o=Acme\nobjectClass: organization\no: Acme\n\n"
                    "dn: ou=Staff,o=Acme\nobjectClass: organizationalUnit\nou: Staff\n")
    with make_server("o=Acme", ldif=seed, rootpw="chosen") as server:
        assert server.root_pw == "chosen" and server.root_dn == "cn=Manager,o=Acme"
        conn = _bound(server.url, server)
        assert len(conn.search_s("o=Acme", ldap.SCOPE_SUBTREE, "(objectClass=*)", ["1.1"])) == 2
        conn.unbind()
    with make_server(ldif="") as empty:
        with pytest.raises(ldap.NO_SUCH_OBJECT):
            ldap.open(empty.url).search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")


def test_tls_ldapi_and_starttls(make_server):
    server = make_server(tls=True, ldapi=True).start()
    assert os.path.dirname(server.ca_file) == server.folder
    assert not os.path.exists(os.path.join(server.folder, "ca.key"))
    for conn in (_bound(server.ldaps_url, server, cafile=server.ca_file),
                 ldap.open(server.ldapi_url)):
        assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)", ["1.1"]) == [(SUFFIX, {})]
        conn.unbind()
    conn = ldap.open(server.url, cafile=server.ca_file)
    conn.start_tls_s()
    conn.simple_bind_s(server.root_dn, server.root_pw)
    conn.unbind()
    # The certificate is for the server and no other name.
    with pytest.raises(ldap.error):
        ldap.open(server.ldaps_url, cafile=server.ca_file, server_name="other.example.com",
                  timeout=10).search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")


def test_overlays_work_with_their_default_settings(make_server):
    server = make_server(overlays=("ppolicy", "syncprov", "sssvlv")).start()
    conn = _bound(server.url, server)
    [(_, root_dse)] = conn.search_s("", ldap.SCOPE_BASE, "(objectClass=*)", ["supportedControl"])
    assert set(SUPPORTED_BY_OVERLAY.values()) <= set(root_dse["supportedControl"])
    # ppolicy hashes a password written in the clear; its owner binds with it and changes it.
    user = "uid=pat," + SUFFIX
    conn.add_s(user, [("objectClass", [b"account", b"simpleSecurityObject"]), ("uid", b"pat"),
                      ("userPassword", b"first secret")])
    [(_, stored)] = conn.search_s(user, ldap.SCOPE_BASE, "(objectClass=*)", ["userPassword"])
    assert stored["userPassword"][0].startswith(b"{SSHA}")
    own = ldap.open(server.url)
    own.simple_bind_s(user, "first secret")
    own.modify_s(user, [(ldap.MOD_REPLACE, "userPassword", b"second secret")])
    # Nobody else reads a password.
    anonymous = ldap.open(server.url)
    [(_, seen)] = anonymous.search_s(user, ldap.SCOPE_BASE, "(objectClass=*)", ["userPassword"])
    assert "userPassword" not in seen
    for c in (own, conn, anonymous):
        c.unbind()


def test_unknown_overlay_is_refused_at_start(make_server):
    server = make_server(overlays=["no_such_overlay"])
    with pytest.raises(testing.ServerError, match="no_such_overlay"):
        server.start()
    assert server.folder is None and not server.running


UNDEFINED = _ou("Extra") + "noSuchAttribute: 1\n"
ELSEWHERE = "dn: cn=x,dc=elsewhere\nobjectClass: device\ncn: x\n"


# The record, what slapd's message names, and where ldapadd's line is from the record's first
# (slapadd names the record's first line; ldapadd the line it could not read).
@pytest.mark.parametrize("record, reason, load_offset", [
    (UNDEFINED, "noSuchAttribute", 0),
    (ELSEWHERE, "cn=x,dc=elsewhere", 0),
    ("dn: ou=Bad," + SUFFIX + "\nobjectClass organizationalUnit\n",
     "objectClass organizationalUnit|invalid format", 1),
], ids=["undefined-attribute", "outside-the-suffix", "no-colon"])
@pytest.mark.parametrize("when", ["seeding", "load"])
def test_refused_ldif_carries_slapds_message_and_the_line(make_server, when, record, reason,
                                                          load_offset):
    good = testing.suffix_entry(SUFFIX) + "\n# a comment before the next entry\n" + _ou("Good")
    ldif = good + "\n" + record              # the refused record starts on line 13
    if when == "seeding":
        server = make_server(ldif=ldif)
        with pytest.raises(testing.LDIFError) as refused:
            server.start()
        assert server.folder is None
    else:
        server = make_server().start()
        with pytest.raises(testing.LDIFError) as refused:
            server.load(ldif.split("\n", 6)[6])      # from the comment on: line 6
    line = 13 if when == "seeding" else 7 + load_offset
    assert refused.value.line == line and f"line {line}" in str(refused.value)
    assert re.search(reason, str(refused.value)) and refused.value.reason in str(refused.value)


def test_taken_ports_give_other_ports(make_server):
    server = make_server(tls=True)
    blockers = []
    for port in (server.port, server.ldaps_port):
        blocker = socket.socket()
        blocker.bind((server.host, port))
        blocker.listen()
        blockers.append(blocker)
    try:
        server.start()
        assert {server.port, server.ldaps_port}.isdisjoint(b.getsockname()[1] for b in blockers)
        ldap.open(server.url).search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")
    finally:
        for blocker in blockers:
            blocker.close()


def test_a_port_taken_by_another_server_gives_another_port(make_server):
    # Another slapd answers on the chosen port (it took it between the choice and the bind):
    # its answer must not pass for this server's.
    other = make_server()
    other.start()
    server = make_server()
    server.port = other.port
    server.start()
    assert server.port != other.port
    conn = ldap.open(server.url)
    conn.simple_bind_s(server.root_dn, server.root_pw)
    assert conn.search_s(SUFFIX, ldap.SCOPE_BASE, "(objectClass=*)")[0][0] == SUFFIX


def test_dead_server_raises_on_the_next_call_with_its_log(make_server):
    server = make_server().start()
    pid, folder = server.pid, server.folder
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 60
    while server.running and time.monotonic() < deadline:
        time.sleep(0.01)
    for call in (server.check, lambda: server.load(_ou("Late"))):
        with pytest.raises(testing.ServerError) as died:
            call()
        message = str(died.value)
        assert f"pid {pid}" in message and "slapd starting" in message.splitlines()[-1]
    server.stop()
    assert _gone(pid, folder)
    with pytest.raises(testing.ServerError, match="not started"):
        server.check()


def test_missing_slapd_is_reported_at_start_with_the_packages(make_server, monkeypatch,
                                                              tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(testing, "_SBIN_DIRS", ())
    # Importing the module and its plugin looks for no program.
    imported = subprocess.run([sys.executable, "-c", "import ldap.testing, ldap.pytest_plugin"],
                              capture_output=True, text=True, timeout=60)
    assert imported.returncode == 0, imported.stderr
    server = make_server()
    with pytest.raises(RuntimeError) as missing:
        server.start()
    for text in ("slapd not found", "apt-get install slapd ldap-utils",
                 "dnf install openldap-servers openldap-clients"):
        assert text in str(missing.value)
    assert server.folder is None


PROJECT_TEST = '''\
import json
import os

import ldap

PEOPLE = "ou=People,dc=example,dc=com"


def test_add_and_find(ldap_server, ldap_conn):
    ldap_server.load(
        "dn: ou=People,dc=example,dc=com\\nobjectClass: organizationalUnit\\nou: People\\n")
    ldap_conn.add_s("uid=ada," + PEOPLE, [("objectClass", [b"account"]), ("uid", b"ada")])
    assert ldap_conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=ada)", ["uid"]) == [
        ("uid=ada," + PEOPLE, {"uid": [b"ada"]})]
    with open(os.environ["SERVER_RECORD"], "w") as f:
        json.dump({"pid": ldap_server.pid, "folder": ldap_server.folder}, f)


def test_one_server_for_the_session(ldap_conn):
    assert ldap_conn.search_s(PEOPLE, ldap.SCOPE_ONELEVEL, "(uid=*)", ["1.1"]) == [
        ("uid=ada," + PEOPLE, {})]


def test_without_a_server():
    assert True
'''


def _server_folders(parent):
    return [name for name in os.listdir(parent) if name.startswith("ldap-testing-")]


def test_a_pytest_project_uses_the_fixtures_and_leaves_nothing(tmp_path):
    project, scratch = tmp_path / "project", tmp_path / "tmp"
    project.mkdir()
    scratch.mkdir()
    (project / "test_directory.py").write_text(PROJECT_TEST)
    record = tmp_path / "server.json"
    env = dict(os.environ, SERVER_RECORD=str(record), TMPDIR=str(scratch))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_directory.py"], cwd=project, env=env, capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout
    server = json.loads(record.read_text())
    assert os.path.dirname(server["folder"]) == str(scratch)
    assert _gone(server["pid"], server["folder"]) and not _server_folders(scratch)
    # A run that uses no fixture starts no server.
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_directory.py", "-k", "without"], cwd=project, env=env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0 and not _server_folders(scratch), done.stdout + done.stderr
