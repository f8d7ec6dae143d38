"""A throwaway MIT Kerberos realm on loopback, for the GSSAPI tests.

    realm = Realm({"bjensen": password}).start()   # KDC up, bjensen's tickets in realm.ccache
    with realm.environment(server=True):
        slapd.start()                              # slapd gets the service keytab
    os.environ.update(realm.client_env())          # what a client needs to bind with GSSAPI
    realm.stop()

Everything lives in one mode-0700 folder: krb5.conf, kdc.conf, the database
and its stash, the keytabs, the credential cache, the replay cache and the
logs.  Nothing global is read or written: KRB5_CONFIG, KRB5_KDC_PROFILE,
KRB5CCNAME, KRB5_KTNAME and KRB5RCACHEDIR point into the folder.  The KDC
listens on TCP only, on a free loopback port, and runs as a child process that
`stop()` ends by its pid.

The service principals are ldap/localhost, ldap/127.0.0.1 and ldap/ on this
machine's names, all in one keytab, and the acceptor ignores the host name it
is asked for (ignore_acceptor_hostname), so a client may name the server
either way.
"""

import contextlib
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .slapd import _death_signal_hook, find_tool

__all__ = ["KerberosError", "Realm"]

_TOOLS = ("krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kdestroy", "klist")


class KerberosError(RuntimeError):
    """The realm could not be set up; the message says which step failed."""


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        return True
    except OSError:
        return False


def _clean_env():
    env = dict(os.environ)
    # A sanitizer runtime preloaded into the test interpreter is for our code, not the tools'.
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                 "KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHEDIR",
                 "KRB5_CLIENT_KTNAME", "KRB5_TRACE"):
        env.pop(name, None)
    return env


class Realm:
    name = "TEST.REALM"
    start_timeout = 20.0
    stop_timeout = 5.0
    tool_timeout = 60.0

    def __init__(self, principals):
        """`principals`: {user name: password}; each becomes name@TEST.REALM."""
        self.principals = dict(principals)
        self.dir = None
        self.kdc_port = None
        self._proc = None
        self._log = None
        self.service_hosts = sorted({"localhost", "127.0.0.1", socket.gethostname(),
                                     socket.getfqdn()} - {""})

    # -- paths and environments ---------------------------------------------

    def _path(self, name):
        return os.path.join(self.dir, name)

    @property
    def ccache(self):
        return self._path("ccache")

    @property
    def keytab(self):
        return self._path("ldap.keytab")

    def client_env(self):
        """What a client needs: the configuration and the credential cache."""
        return {"KRB5_CONFIG": self._path("krb5.conf"),
                "KRB5CCNAME": "FILE:" + self.ccache,
                "KRB5RCACHEDIR": self._path("rcache")}

    def server_env(self):
        """What the LDAP server needs: the configuration, the service keytab and a replay
        cache of its own."""
        return {"KRB5_CONFIG": self._path("krb5.conf"),
                "KRB5_KTNAME": "FILE:" + self.keytab,
                "KRB5RCACHEDIR": self._path("rcache")}

    def _admin_env(self):
        env = _clean_env()
        env.update(self.client_env())
        env["KRB5_KDC_PROFILE"] = self._path("kdc.conf")
        return env

    @contextlib.contextmanager
    def environment(self, server=False):
        """This process's environment set for a client (or, with server=True, for a server
        started meanwhile, which inherits it), and given back afterwards."""
        wanted = self.server_env() if server else self.client_env()
        saved = {name: os.environ.get(name) for name in wanted}
        os.environ.update(wanted)
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    # -- life cycle ---------------------------------------------------------

    def start(self):
        for tool in _TOOLS:
            try:
                find_tool(tool)
            except Exception as e:
                raise KerberosError(f"{tool} not found: the GSSAPI tests need MIT Kerberos "
                                    "(Debian krb5-kdc, krb5-admin-server, krb5-user)") from e
        self.dir = tempfile.mkdtemp(prefix="ldap-test-krb5-")
        try:
            os.chmod(self.dir, 0o700)
            os.mkdir(self._path("rcache"), 0o700)
            for attempt in range(3):
                self.kdc_port = _free_port()
                self._write_config()
                if attempt == 0:
                    self._create_database()
                try:
                    self._launch_kdc()
                    break
                except _PortTaken:
                    if attempt == 2:
                        raise KerberosError("no free port for the KDC")
            first = next(iter(self.principals.items()), None)
            if first is not None:
                self.kinit(*first)  # the first principal's tickets are the cache's
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stops the KDC (TERM, KILL after a bound) and removes the folder."""
        proc, self._proc = self._proc, None
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(self.stop_timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self._log is not None:
            self._log.close()
            self._log = None
        folder, self.dir = self.dir, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- credentials --------------------------------------------------------

    def kinit(self, user, password):
        """Gets `user`'s tickets into the credential cache (the password on stdin)."""
        self._run(["kinit", f"{user}@{self.name}"], input=password + "\n", step=f"kinit {user}")

    def kdestroy(self):
        """Empties the credential cache."""
        self._run(["kdestroy", "-q"], step="kdestroy")

    # -- the steps ----------------------------------------------------------

    def _run(self, cmd, input=None, step=None):
        try:
            done = subprocess.run([find_tool(cmd[0]), *cmd[1:]], input=input or "",
                                  capture_output=True, text=True, errors="replace",
                                  env=self._admin_env(), cwd=self.dir, timeout=self.tool_timeout)
        except subprocess.TimeoutExpired as e:
            raise KerberosError(f"{step or cmd[0]} did not finish") from e
        if done.returncode != 0:
            raise KerberosError(f"{step or cmd[0]} failed with status {done.returncode}:\n"
                                f"{done.stdout}{done.stderr}")
        return done.stdout

    def _write_config(self):
        domains = "\n".join(f"    {h} = {self.name}" for h in self.service_hosts)
        krb5 = f"""\
[libdefaults]
    default_realm = {self.name}
    dns_lookup_realm = false
    dns_lookup_kdc = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = true
    udp_preference_limit = 1
    default_ccache_name = FILE:{self.ccache}

[realms]
    {self.name} = {{
        kdc = 127.0.0.1:{self.kdc_port}
    }}

[domain_realm]
{domains}
"""
        kdc = f"""\
[kdcdefaults]
    kdc_listen = ""
    kdc_tcp_listen = 127.0.0.1:{self.kdc_port}

[realms]
    {self.name} = {{
        database_name = {self._path("principal")}
        key_stash_file = {self._path("stash")}
        acl_file = {self._path("kadm5.acl")}
        max_life = 10h 0m 0s
        default_principal_flags = +preauth
    }}

[logging]
    kdc = FILE:{self._path("krb5kdc.log")}
    default = FILE:{self._path("krb5lib.log")}
"""
        for name, text in (("krb5.conf", krb5), ("kdc.conf", kdc), ("kadm5.acl", "")):
            with open(self._path(name), "w") as f:
                f.write(text)

    def _create_database(self):
        self._run(["kdb5_util", "-r", self.name, "create", "-s", "-P", secrets.token_urlsafe(24)],
                  step="kdb5_util create")
        commands = []
        for user, password in self.principals.items():
            commands.append(f"addprinc -pw {password} {user}")
        for host in self.service_hosts:
            commands.append(f"addprinc -randkey ldap/{host}")
            commands.append(f"ktadd -k {self.keytab} ldap/{host}")
        # The commands go on stdin, so that no password shows in a process listing.
        self._run(["kadmin.local", "-r", self.name], input="\n".join(commands) + "\n",
                  step="kadmin.local")
        # kadmin.local exits 0 even when a command failed: the keytab tells.
        listed = self._run(["klist", "-k", self.keytab], step="klist -k")
        for host in self.service_hosts:
            if f"ldap/{host}@{self.name}" not in listed:
                raise KerberosError(f"ldap/{host} is missing from the service keytab:\n{listed}")

    def _launch_kdc(self):
        if _accepts(self.kdc_port):
            raise _PortTaken()
        if self._log is not None:
            self._log.close()
        self._log = open(self._path("krb5kdc.out"), "ab")
        self._proc = subprocess.Popen(
            [find_tool("krb5kdc"), "-n", "-r", self.name], stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT, env=self._admin_env(), cwd=self.dir,
            start_new_session=True, preexec_fn=_death_signal_hook())
        deadline = time.monotonic() + self.start_timeout
        while not _accepts(self.kdc_port):
            status = self._proc.poll()
            if status is not None:
                text = self._log_text()
                self._proc = None
                if "Address already in use" in text:
                    raise _PortTaken()
                raise KerberosError(f"krb5kdc exited with status {status}:\n{text}")
            if time.monotonic() > deadline:
                raise KerberosError(f"krb5kdc did not listen within {self.start_timeout:g} s:\n"
                                    f"{self._log_text()}")
            time.sleep(0.05)

    def _log_text(self):
        parts = []
        for name in ("krb5kdc.out", "krb5kdc.log"):
            try:
                with open(self._path(name), "rb") as f:
                    parts.append(f.read().decode("utf-8", "replace"))
            except OSError:
                pass
        return "".join(parts) or "(no log)"


class _PortTaken(Exception):
    pass
