"""Throwaway directory servers for the tests of programs that use one.

    with ldap.testing.Server(ldif=PEOPLE) as server:
        conn = ldap.open(server.url)
        conn.simple_bind_s(server.root_dn, server.root_pw)

A `Server` is the system's OpenLDAP slapd, run as a child process in a private
temporary folder (mode 0700) on a free loopback port: its slapd.conf, its mdb
database, its log and, with TLS, a throwaway certificate authority made with the
`openssl` command.  Constructing one starts nothing; `start()` writes the
configuration, loads the LDIF with slapadd (quicker than adding over the wire)
and waits until slapd answers; `stop()` ends the process by its pid and removes
the folder.  The root password is random unless one is given; the configuration
keeps only its salted hash, and the tools read it from a mode-0600 file in the
folder, so it never shows in a process listing.

Importing this module runs nothing and looks for no program: a missing slapd is
reported when a server is started.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import weakref
from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

__all__ = ["DEFAULT_SUFFIX", "LDIFError", "OVERLAYS", "Server", "ServerError"]

DEFAULT_SUFFIX = "dc=example,dc=com"

# Where distributions put slapd's modules and schema files (Debian, Fedora, a source build).
MODULE_DIRS = ("/usr/lib/ldap", "/usr/lib64/openldap", "/usr/lib/openldap",
               "/usr/local/libexec/openldap", "/usr/local/lib/openldap")
SCHEMA_DIRS = ("/etc/ldap/schema", "/etc/openldap/schema", "/usr/local/etc/openldap/schema")
SCHEMAS = ("core", "cosine", "inetorgperson", "nis")

#: Overlays with the settings a server gets when they are named without any: enough for each
#: to do its work on a test server.
OVERLAYS: Dict[str, Tuple[str, ...]] = {
    # Policies are entries the test adds (pwdPolicySubentry, or ppolicy_default given with
    # the overlay); clear passwords written by the root DN are hashed, lockout is reported.
    "ppolicy": ("ppolicy_hash_cleartext", "ppolicy_use_lockout"),
    # Refresh and persist both work; the session log lets a cookie resume with deltas.
    "syncprov": ("syncprov-checkpoint 100 10", "syncprov-sessionlog 1000"),
    "sssvlv": ("sssvlv-max 32", "sssvlv-maxkeys 5"),
}

_INSTALL_HINT = ("install OpenLDAP's server and command-line tools: on Debian and Ubuntu "
                 "`apt-get install slapd ldap-utils`, on Fedora `dnf install openldap-servers "
                 "openldap-clients`")
_SBIN_DIRS = ("/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/libexec")
# slapd's "none" log level: start-up and fatal errors only.  Level 0 would
# silence the very messages a failed start has to show.
_SLAPD_LOG_LEVEL = "32768"
# sun_path holds 108 bytes with its terminating NUL.
_SUN_PATH_MAX = 107
_PORT_ATTEMPTS = 10
_LOG_TAIL_LINES = 20
# An anonymous simple bind, message id 1: what the start-up probe sends.
_PROBE_BIND = bytes.fromhex("300c020101600702010304008000")

LDIFSource = Union[str, bytes, "os.PathLike[str]"]
OverlaySpec = Union[str, Tuple[str, Iterable[str]]]


class ServerError(RuntimeError):
    """slapd or one of its tools failed; `returncode` and `stderr` say how (None and "" when
    no tool ran)."""

    def __init__(self, message: str, returncode: Optional[int] = None, stderr: str = "") -> None:
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


class LDIFError(ServerError):
    """slapd refused an entry: `line` is the line of the LDIF given where that entry starts,
    or the line that could not be read (None when the tool named none); `reason` is slapd's
    own message."""

    def __init__(self, message: str, line: Optional[int], reason: str,
                 returncode: Optional[int] = None, stderr: str = "") -> None:
        super().__init__(message, returncode, stderr)
        self.line = line
        self.reason = reason


class _PortTaken(Exception):
    pass


# ---------------------------------------------------------------------------
# Programs, files and the environment they run in

def find_program(name: str) -> str:
    """The path of an OpenLDAP program, searched on PATH and the sbin folders."""
    path = os.environ.get("PATH", os.defpath)
    found = shutil.which(name, path=os.pathsep.join([path, *_SBIN_DIRS]))
    if found is None:
        raise ServerError(f"{name} not found: ldap.testing runs the system's slapd; "
                          f"{_INSTALL_HINT}")
    return found


def _first_dir(candidates: Sequence[str], probe: str, what: str) -> str:
    for folder in candidates:
        if os.path.exists(os.path.join(folder, probe)):
            return folder
    raise ServerError(f"slapd's {what} not found in {', '.join(candidates)}; {_INSTALL_HINT}")


def _module_dir() -> str:
    return _first_dir(MODULE_DIRS, "back_mdb.la", "modules (back_mdb)")


def _schema_dir() -> str:
    return _first_dir(SCHEMA_DIRS, "core.schema", "schema files")


def server_env() -> Dict[str, str]:
    """The environment slapd and its tools run in: the user's ldap.conf, ~/.ldaprc and LDAP*
    variables kept out (LDAPNOINIT), and no sanitizer runtime preloaded into them."""
    env = dict(os.environ)
    env["LDAPNOINIT"] = "1"
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env.pop(name, None)
    return env


def death_signal_hook() -> Optional[Callable[[], Any]]:
    """A preexec_fn giving the child SIGTERM if this process dies without running its
    finalizers (SIGKILL, a CI timeout); None where that is not available.

    The death signal follows the thread that forks, so only the main thread asks for it, and
    everything the child calls is looked up here, before fork.
    """
    if threading.current_thread() is not threading.main_thread():
        return None
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError):
        return None
    pr_set_pdeathsig, sigterm = 1, int(signal.SIGTERM)
    return lambda: prctl(pr_set_pdeathsig, sigterm)


def _ssha(password: str) -> str:
    # The salted SHA-1 of slappasswd's default scheme, made here so slappasswd is not needed.
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def conf_quote(text: str) -> str:
    """`text` as a quoted slapd.conf value; characters it cannot hold are refused."""
    if any(c in text for c in '"\\\n\r'):
        raise ValueError(f"unsupported character in configuration value {text!r}")
    return f'"{text}"'


def _write_private(path: str, data: Union[str, bytes]) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def _listens_on(pid: int, port: int) -> Optional[bool]:
    """Whether process `pid` holds the listening TCP socket of `port`; None where /proc cannot
    tell (another system)."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        listening = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if not os.path.exists(table):
                continue
            with open(table) as f:
                next(f, None)  # the header
                for line in f:
                    fields = line.split()
                    # sl local_address rem_address st ... inode; st 0A is LISTEN
                    if len(fields) > 9 and fields[3] == "0A" and \
                            int(fields[1].rsplit(":", 1)[1], 16) == port:
                        listening.add(fields[9])
    except (OSError, ValueError):
        return None
    return bool(inodes & listening)


def _free_port(host: str, avoid: Iterable[int] = ()) -> int:
    avoid = set(avoid)
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind((host, 0))
            port: int = s.getsockname()[1]
        if port not in avoid:
            return port


def suffix_entry(suffix: str) -> str:
    """The LDIF of the entry that `suffix` names (dc=, o= or ou= as its first RDN)."""
    rdn = suffix.split(",", 1)[0]
    attr, _, value = rdn.partition("=")
    attr, value = attr.strip().lower(), value.strip()
    if attr == "dc":
        return (f"dn: {suffix}\nobjectClass: top\nobjectClass: dcObject\n"
                f"objectClass: organization\ndc: {value}\no: {value.capitalize()}\n")
    if attr == "o":
        return f"dn: {suffix}\nobjectClass: top\nobjectClass: organization\no: {value}\n"
    if attr == "ou":
        return f"dn: {suffix}\nobjectClass: top\nobjectClass: organizationalUnit\nou: {value}\n"
    raise ValueError(f"no suffix entry for a suffix starting with {rdn!r}; give the ldif")


def _ldif_bytes(ldif: LDIFSource) -> bytes:
    if isinstance(ldif, bytes):
        return ldif
    if isinstance(ldif, str):
        return ldif.encode("utf-8")
    with open(ldif, "rb") as f:
        return f.read()


def _record_lines(data: bytes) -> List[int]:
    """The line number (from 1) of each record's first line, as the tools count records."""
    starts, in_record = [], False
    for number, line in enumerate(data.splitlines(), 1):
        if line.startswith(b"#") or (line.startswith(b" ") and in_record):
            continue
        if not line.strip():
            in_record = False
        elif not in_record:
            in_record = True
            if line[:3].lower() == b"dn:":
                starts.append(number)
    return starts


def _entry_line(data: bytes, line: int) -> int:
    """The line of the dn: that starts the record at `line`: slapadd counts a record from the
    comments before it."""
    lines = data.splitlines()
    while 0 < line <= len(lines) and (lines[line - 1].startswith(b"#")
                                      or not lines[line - 1].strip()):
        line += 1
    return line


# ---------------------------------------------------------------------------
# The throwaway authority

def _openssl(args: Sequence[str], cwd: str) -> None:
    openssl = shutil.which("openssl")
    if openssl is None:
        raise ServerError("openssl not found: a TLS test server makes its certificates with it "
                          "(Debian and Fedora package openssl)")
    env = server_env()
    env.pop("OPENSSL_CONF", None)
    done = subprocess.run([openssl, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", env=env, timeout=60)
    if done.returncode != 0:
        raise ServerError(f"openssl {args[0]} failed with status {done.returncode}:\n"
                          f"{done.stderr}", done.returncode, done.stderr)


def make_authority(folder: str, host: str = "127.0.0.1") -> Tuple[str, str, str]:
    """A new authority and a server certificate it issued for `host` and localhost, in
    `folder`: (ca_file, cert_file, key_file).  EC P-256 keys, unencrypted, mode 0600; the
    authority's key is deleted once the certificate is issued, so nothing else can be."""
    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    ca_file, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    request, extensions = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    for path in (ca_key, key):
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    san = f"IP:{host}" if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]+", host) else f"DNS:{host}"
    with open(extensions, "w") as f:
        f.write("basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\n"
                f"subjectAltName = {san}, DNS:localhost\n")
    try:
        _openssl(["req", "-x509", "-new", *key_args, "-keyout", ca_key, "-out", ca_file,
                  "-days", "30", "-subj", "/O=ldap.testing/CN=Throwaway authority",
                  "-addext", "basicConstraints = critical, CA:TRUE",
                  "-addext", "keyUsage = critical, keyCertSign, cRLSign"], folder)
        _openssl(["req", "-new", *key_args, "-keyout", key, "-out", request,
                  "-subj", "/O=ldap.testing/CN=localhost"], folder)
        _openssl(["x509", "-req", "-in", request, "-CA", ca_file, "-CAkey", ca_key,
                  "-set_serial", str(secrets.randbits(63)), "-days", "30", "-sha256",
                  "-extfile", extensions, "-out", cert], folder)
    finally:
        for path in (ca_key, request, extensions):
            if os.path.exists(path):
                os.unlink(path)
    return ca_file, cert, key


# ---------------------------------------------------------------------------
# The server

class _Resources:
    """What a Server owns, apart from it, so a finalizer can release it without the Server."""

    def __init__(self) -> None:
        self.proc: Optional["subprocess.Popen[bytes]"] = None
        self.log: Optional[IO[bytes]] = None
        self.dir: Optional[str] = None

    def terminate(self, timeout: float) -> None:
        proc, self.proc = self.proc, None
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.log is not None:
            self.log.close()
            self.log = None

    def release(self) -> None:
        self.terminate(10.0)
        folder, self.dir = self.dir, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


def _overlay(spec: OverlaySpec) -> Tuple[str, Tuple[str, ...]]:
    if isinstance(spec, str):
        name, directives = spec, OVERLAYS.get(spec, ())
    else:
        name, given = spec
        directives = tuple(given)
    if not re.fullmatch(r"[A-Za-z0-9_-]+", name):
        raise ValueError(f"not an overlay name: {name!r}")
    for line in directives:
        if "\n" in line or "\r" in line:
            raise ValueError(f"an overlay directive holds one line, not {line!r}")
    return name, directives


class Server:
    """A throwaway slapd on 127.0.0.1, holding `suffix` in an mdb database.

    `ldif` (text, bytes or a path) is loaded before the first start; None loads the suffix
    entry alone, "" nothing.  `tls` adds an ldaps listener and StartTLS with a certificate
    of a throwaway authority (`ca_file`); `ldapi` a Unix socket (`ldapi_url`).  `overlays`
    names slapd overlays, each with the settings of OVERLAYS, or (name, directives) pairs
    with settings of their own.  `rootpw` None makes a random root password (`root_pw`).

    `config` is placed in slapd.conf's global section (limits, ``security ...``);
    `database_config` in the database section, before the rules of `access`, so access rules
    given there come first.  `sizelimit` is slapd's size limit.
    """

    host = "127.0.0.1"
    # Everyone reads, but a password only serves to bind with and its owner may change it.
    access: Tuple[str, ...] = (
        "access to attrs=userPassword by self write by anonymous auth by * none",
        "access to * by * read",
    )
    maxsize = 256 * 1024 * 1024
    start_timeout = 20.0
    stop_timeout = 10.0
    tool_timeout = 120.0

    def __init__(self, suffix: str = DEFAULT_SUFFIX, *, ldif: Optional[LDIFSource] = None,
                 tls: bool = False, ldapi: bool = False, overlays: Iterable[OverlaySpec] = (),
                 rootpw: Optional[str] = None, config: str = "", database_config: str = "",
                 sizelimit: Union[int, str] = "unlimited") -> None:
        if str(sizelimit) != "unlimited" and not str(sizelimit).isdigit():
            raise ValueError(f"sizelimit must be 'unlimited' or a count, not {sizelimit!r}")
        conf_quote(suffix)
        self.suffix = suffix
        self.root_dn = "cn=Manager," + suffix
        self.root_pw = secrets.token_urlsafe(24) if rootpw is None else rootpw
        self.ldif: LDIFSource = suffix_entry(suffix) if ldif is None else ldif
        self.tls = bool(tls)
        self.ldapi = bool(ldapi)
        self.overlays = [_overlay(spec) for spec in overlays]
        self.config = config
        self.database_config = database_config
        self.sizelimit = str(sizelimit)
        self.port = _free_port(self.host)
        self.ldaps_port: Optional[int] = _free_port(self.host, [self.port]) if self.tls else None
        self.pid: Optional[int] = None
        self._ca_file: Optional[str] = None
        self._log_start = 0
        self._started = False
        self._res = _Resources()
        self._finalizer = weakref.finalize(self, self._res.release)

    # -- where it is -------------------------------------------------------

    @property
    def url(self) -> str:
        return f"ldap://{self.host}:{self.port}"

    @property
    def ldaps_url(self) -> Optional[str]:
        return f"ldaps://{self.host}:{self.ldaps_port}" if self.tls else None

    @property
    def ldapi_path(self) -> Optional[str]:
        """The Unix socket's path; None without ldapi or while no folder exists."""
        if not self.ldapi or self._res.dir is None:
            return None
        return os.path.join(self._res.dir, "ldapi")

    @property
    def ldapi_url(self) -> Optional[str]:
        path = self.ldapi_path
        return None if path is None else "ldapi://" + urllib.parse.quote(path, safe="")

    @property
    def ca_file(self) -> Optional[str]:
        """The authority a client is to trust (with TLS, once started)."""
        return self._ca_file

    @property
    def folder(self) -> Optional[str]:
        return self._res.dir

    @property
    def running(self) -> bool:
        proc = self._res.proc
        return proc is not None and proc.poll() is None

    def _path(self, name: str) -> str:
        if self._res.dir is None:
            raise ServerError("the server is not started")
        return os.path.join(self._res.dir, name)

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<{type(self).__name__} {self.suffix} at {self.url} {state}>"

    # -- life cycle --------------------------------------------------------

    def start(self) -> "Server":
        """Write the configuration, load the LDIF and start slapd; return the server."""
        if self._res.dir is not None:
            raise ServerError("this server was already started; use restart()")
        slapd, slapadd = find_program("slapd"), find_program("slapadd")
        self._res.dir = self._make_folder()
        try:
            self._write_config()
            data = _ldif_bytes(self.ldif)
            if data.strip():
                self._slapadd(slapadd, data)
            for attempt in range(_PORT_ATTEMPTS):
                try:
                    self._launch(slapd)
                    break
                except _PortTaken:
                    # Someone took a port between our probe and slapd's bind: take others.
                    if attempt == _PORT_ATTEMPTS - 1:
                        raise ServerError(f"no free port for slapd:\n{self._log_tail()}")
                    self.port = _free_port(self.host)
                    if self.tls:
                        self.ldaps_port = _free_port(self.host, [self.port])
        except BaseException:
            self._res.release()
            self.pid = None
            raise
        self._started = True
        return self

    def stop(self) -> None:
        """End slapd (TERM, then KILL after a bound) and remove its folder."""
        self._res.release()
        self.pid = None
        self._started = False

    def kill(self) -> None:
        """End slapd at once (SIGKILL); the folder and data stay for restart()."""
        proc = self._res.proc
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        self._res.terminate(self.stop_timeout)
        self.pid = None

    def restart(self) -> "Server":
        """Stop slapd if it runs and start it again on the same ports and data."""
        if self._res.dir is None:
            return self.start()
        self._res.terminate(self.stop_timeout)
        self.pid = None
        try:
            self._launch(find_program("slapd"))
        except _PortTaken:
            raise ServerError(f"port {self.port} was taken while slapd was down:\n"
                              f"{self._log_tail()}") from None
        return self

    def __enter__(self) -> "Server":
        if self._res.dir is None:
            self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def check(self) -> None:
        """Raise ServerError, with the last lines of slapd's log, if the started server has
        died."""
        proc = self._res.proc
        if not self._started:
            raise ServerError("the server is not started")
        if proc is None:
            raise ServerError("the server was stopped; restart() starts it again")
        status = proc.poll()
        if status is not None:
            tail = self._log_tail()
            raise ServerError(f"slapd (pid {proc.pid}) has exited with status {status}; "
                              f"the last lines of its log:\n{tail}", status, tail)

    def load(self, ldif: LDIFSource) -> None:
        """Add the entries of `ldif` (content records, text, bytes or a path) to the running
        server as the root DN.  Entries before one that slapd refuses stay added."""
        self.check()
        data = _ldif_bytes(ldif)
        done = self._run(find_program("ldapadd"),
                         ["-x", "-H", self.url, "-D", self.root_dn, "-y", self._path("rootpw")],
                         data)
        if done.returncode == 0:
            return
        stdout = done.stdout.decode("utf-8", "replace")
        stderr = done.stderr.decode("utf-8", "replace")
        self.check()
        named = re.search(r"\bline (\d+)", stderr)
        if named:
            line: Optional[int] = int(named.group(1))
        else:
            # ldapadd names the entry it was adding, not its line: count the records.
            tried = stdout.count("adding new entry")
            starts = _record_lines(data)
            line = starts[tried - 1] if 0 < tried <= len(starts) else None
        reason = stderr.strip()
        where = f" at line {line}" if line is not None else ""
        adding = re.findall(r'^adding new entry "(.*)"$', stdout, re.MULTILINE)
        if adding and not named:
            where += f" (entry {adding[-1]})"
        raise LDIFError(f"slapd refused the LDIF{where}: {reason}", line, reason,
                        done.returncode, stderr)

    def _run(self, program: str, args: Sequence[str],
             data: bytes) -> "subprocess.CompletedProcess[bytes]":
        try:
            return subprocess.run([program, *args], input=data, capture_output=True,
                                  env=server_env(), cwd=self._res.dir, timeout=self.tool_timeout)
        except subprocess.TimeoutExpired as e:
            raise ServerError(f"{os.path.basename(program)} did not finish within "
                              f"{self.tool_timeout:g} s") from e

    # -- set-up ------------------------------------------------------------

    def _make_folder(self) -> str:
        folder = tempfile.mkdtemp(prefix="ldap-testing-")
        if self.ldapi and len(os.fsencode(os.path.join(folder, "ldapi"))) > _SUN_PATH_MAX:
            # A long TMPDIR: the socket needs a short path, so the folder goes to /tmp.
            os.rmdir(folder)
            folder = tempfile.mkdtemp(prefix="ldap-testing-", dir="/tmp")
        return folder

    def _tls_files(self) -> Tuple[str, str, str]:
        """(ca_file, cert, key) for a TLS server: a throwaway authority in the folder."""
        return make_authority(self._path(""), self.host)

    def _write_config(self) -> None:
        module_dir, schema_dir = _module_dir(), _schema_dir()
        os.mkdir(self._path("db"), 0o700)
        _write_private(self._path("rootpw"), self.root_pw)   # -y takes the whole file
        modules = ["back_mdb"]
        for name, _ in self.overlays:
            if not any(os.path.exists(os.path.join(module_dir, name + ext))
                       for ext in (".la", ".so")):
                raise ServerError(f"no slapd overlay {name!r} in {module_dir}")
            modules.append(name)
        lines = [
            "# Throwaway server; everything it needs lives in this folder.",
            f"modulepath {conf_quote(module_dir)}",
            *(f"moduleload {name}" for name in modules),
            *(f"include {conf_quote(os.path.join(schema_dir, s + '.schema'))}" for s in SCHEMAS),
            "allow bind_v2",
            f"sizelimit {self.sizelimit}",
            f"pidfile {conf_quote(self._path('slapd.pid'))}",
            f"argsfile {conf_quote(self._path('slapd.args'))}",
        ]
        if self.tls:
            ca_file, cert, key = self._tls_files()
            for path in (ca_file, cert, key):
                conf_quote(path)
            self._ca_file = ca_file
            lines += [f"TLSCACertificateFile {conf_quote(ca_file)}",
                      f"TLSCertificateFile {conf_quote(cert)}",
                      f"TLSCertificateKeyFile {conf_quote(key)}",
                      "TLSVerifyClient try"]
        lines += [
            self.config,
            "",
            "database mdb",
            f"maxsize {self.maxsize}",
            f"suffix {conf_quote(self.suffix)}",
            f"rootdn {conf_quote(self.root_dn)}",
            f"rootpw {_ssha(self.root_pw)}",
            f"directory {conf_quote(self._path('db'))}",
            "index objectClass eq",
            "index uid,cn,mail eq",
        ]
        if any(name == "syncprov" for name, _ in self.overlays):
            lines.append("index entryCSN,entryUUID eq")
        lines += [self.database_config, *self.access]
        for name, directives in self.overlays:
            lines += ["", f"overlay {name}", *directives]
        _write_private(self._path("slapd.conf"), "\n".join(lines) + "\n")

    def _listeners(self) -> str:
        urls = [f"{self.url}/"]
        if self.tls:
            urls.append(f"{self.ldaps_url}/")
        if self.ldapi:
            urls.append(f"{self.ldapi_url}/")
        return " ".join(urls)

    def _slapadd(self, slapadd: str, data: bytes) -> None:
        path = self._path("data.ldif")
        _write_private(path, data)
        try:
            done = subprocess.run([slapadd, "-q", "-f", self._path("slapd.conf"), "-l", path],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  errors="replace", env=server_env(), timeout=self.tool_timeout)
        finally:
            os.unlink(path)
        if done.returncode == 0:
            return
        # "slapadd: line N: why" for an entry it cannot place, "why" and then "could not parse
        # entry (line=N)" for one it cannot read; anything else is not the LDIF's fault.
        named = re.search(r"^slapadd: line (\d+): (.*)$", done.stderr, re.MULTILINE)
        unparsed = re.search(r"could not parse entry \(line=(\d+)\)", done.stderr)
        if named is not None:
            line, reason = _entry_line(data, int(named.group(1))), named.group(2).strip()
        elif unparsed is not None:
            line = _entry_line(data, int(unparsed.group(1)))
            reason = "; ".join(text.strip() for text in done.stderr.splitlines()
                               if text.strip() and "could not parse entry" not in text)
        else:
            raise ServerError(f"slapadd failed with status {done.returncode}:\n{done.stderr}",
                              done.returncode, done.stderr)
        raise LDIFError(f"slapadd refused the LDIF at line {line}: {reason}\n{done.stderr}",
                        line, reason, done.returncode, done.stderr)

    def _launch(self, slapd: str) -> None:
        if self._res.log is not None:
            self._res.log.close()
        self._res.log = open(self._path("slapd.log"), "ab")
        self._log_start = self._res.log.tell()
        socket_path = self.ldapi_path
        if socket_path is not None and os.path.exists(socket_path):
            os.unlink(socket_path)      # left behind by a server that was killed
        proc = subprocess.Popen(
            [slapd, "-h", self._listeners(), "-f", self._path("slapd.conf"),
             "-d", _SLAPD_LOG_LEVEL],
            stdin=subprocess.DEVNULL, stdout=self._res.log, stderr=subprocess.STDOUT,
            env=server_env(), start_new_session=True, preexec_fn=death_signal_hook())
        self._res.proc = proc
        self.pid = proc.pid
        try:
            self._wait_ready(proc)
        except BaseException:
            self._res.terminate(self.stop_timeout)
            self.pid = None
            raise

    def _wait_ready(self, proc: "subprocess.Popen[bytes]") -> None:
        deadline = time.monotonic() + self.start_timeout
        pause = 0.002
        while True:
            status = proc.poll()
            if status is not None:
                log = self._log_text()
                if "errno=98" in log or "Address already in use" in log:
                    raise _PortTaken()
                raise ServerError(f"slapd exited with status {status} before answering:\n{log}",
                                  status, log)
            if self._answers(deadline):
                # Another server that took the port between its choice and slapd's bind answers
                # as well: this slapd then goes with "Address already in use".
                if _listens_on(proc.pid, self.port) is False:
                    raise _PortTaken()
                return
            if time.monotonic() > deadline:
                raise ServerError(f"slapd did not answer on {self.url} within "
                                  f"{self.start_timeout:g} s:\n{self._log_tail()}")
            time.sleep(pause)
            pause = min(pause * 2, 0.1)

    def _answers(self, deadline: float) -> bool:
        """Whether slapd answers an anonymous bind: listening alone comes before its
        databases are open."""
        try:
            with socket.create_connection((self.host, self.port), timeout=1.0) as s:
                s.settimeout(max(0.1, min(5.0, deadline - time.monotonic())))
                s.sendall(_PROBE_BIND)
                return s.recv(1)[:1] == b"\x30"
        except OSError:
            return False

    def _log_text(self) -> str:
        try:
            with open(self._path("slapd.log"), "rb") as f:
                f.seek(self._log_start)
                return f.read().decode("utf-8", "replace")
        except (OSError, ServerError):
            return "(no log)"

    def _log_tail(self) -> str:
        lines = self._log_text().rstrip("\n").splitlines()
        return "\n".join(lines[-_LOG_TAIL_LINES:]) if lines else "(the log is empty)"
