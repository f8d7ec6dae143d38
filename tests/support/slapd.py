"""Throwaway OpenLDAP servers on loopback for the tests, the demo and the benchmarks.

A `Slapd` writes a slapd.conf, an mdb database and its logs into a private
temporary folder, loads LDIF with slapadd (much faster than adding over the
wire), runs slapd in the foreground as its own child process and removes
everything again on `stop()`.

With ``tls=True`` it listens on ldaps and on an ldapi socket beside ldap, with a
certificate of the process's throwaway authority (tests/support/certs.py): the
good one for 127.0.0.1 and localhost by default, or one a client must refuse.

The root password is made per instance with `secrets`.  The configuration
holds only its salted SHA-1 hash ({SSHA}, the scheme slappasswd uses by
default, computed here so slappasswd is not needed).  The command-line tools
read the clear password from a mode-0600 file inside the mode-0700 folder
(their -y option), so it never appears in a process listing; the file goes
with the folder.
"""

import base64
import hashlib
import os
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

from . import certs

__all__ = [
    "BASE_LDIF",
    "DEFAULT_SUFFIX",
    "Slapd",
    "SlapdError",
    "base_ldif",
    "format_ldif",
    "generate_people_ldif",
    "ldif_line",
    "parse_ldif",
    "split_dn",
]

DEFAULT_SUFFIX = "dc=example,dc=com"
MODULE_DIR = "/usr/lib/ldap"
SCHEMA_DIR = "/etc/ldap/schema"
SCHEMAS = ("core", "cosine", "inetorgperson", "nis")

# slapd's "none" log level: start-up and fatal errors only.  Level 0 would
# silence the very messages a failed start has to show.
_SLAPD_LOG_LEVEL = "32768"
_SBIN_DIRS = ("/usr/sbin", "/usr/local/sbin", "/sbin")
# sun_path holds 108 bytes with its terminating NUL.
_SUN_PATH_MAX = 107


class SlapdError(RuntimeError):
    """A server or tool failure; carries the tool's exit status and stderr."""

    def __init__(self, message, returncode=None, stderr=""):
        super().__init__(message)
        self.returncode = returncode
        self.stderr = stderr


# ---------------------------------------------------------------------------
# LDIF and DNs, enough for the test data and for ldapsearch's output

def split_dn(dn):
    """Split a DN into its RDNs at unescaped, unquoted commas (blanks trimmed)."""
    if "\\" not in dn and '"' not in dn:
        return [rdn.strip() for rdn in dn.replace(";", ",").split(",")] if dn else []
    rdns, current, quoted, i = [], [], False, 0
    while i < len(dn):
        ch = dn[i]
        if ch == "\\" and i + 1 < len(dn):
            current.append(dn[i:i + 2])
            i += 2
            continue
        if ch == '"':
            quoted = not quoted
        if ch in ",;" and not quoted:
            rdns.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
        i += 1
    if current or rdns:
        rdns.append("".join(current).strip())
    return rdns


def _dn_key(dn):
    return ",".join("=".join(p.strip() for p in rdn.split("=", 1)) for rdn in split_dn(dn)).lower()


def parse_ldif(text):
    """Parse content LDIF into a list of (dn, {attribute: [bytes, ...]}).

    Folded lines, comments, "::" base64 values and a leading "version:" are
    understood; attribute names keep the case of their first appearance.
    """
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    entries = []
    for block in _ldif_blocks(text):
        dn = None
        attrs, names = {}, {}
        for line in block:
            name, sep, rest = line.partition(":")
            if not sep:
                raise ValueError(f"LDIF line without a colon: {line!r}")
            if rest.startswith(":"):
                value = base64.b64decode(rest[1:].strip(), validate=True)
            elif rest.startswith("<"):
                raise ValueError(f"LDIF URL values are not supported: {line!r}")
            else:
                value = rest.lstrip(" ").encode("utf-8")
            if dn is None:
                if name.lower() == "version" and not entries:
                    continue
                if name.lower() != "dn":
                    raise ValueError(f"LDIF record does not start with dn: {line!r}")
                dn = value.decode("utf-8")
                continue
            if name.lower() == "changetype":
                raise ValueError("change records are not content LDIF")
            key = names.setdefault(name.lower(), name)
            attrs.setdefault(key, []).append(value)
        if dn is not None:
            entries.append((dn, attrs))
    return entries


def _ldif_blocks(text):
    block = []
    for raw in text.splitlines():
        if raw.startswith("#"):
            continue
        if raw.startswith(" ") and block:
            block[-1] += raw[1:]
        elif raw.strip() == "":
            if block:
                yield block
                block = []
        else:
            block.append(raw)
    if block:
        yield block


def _is_safe(value):
    if not value:
        return True
    if value[0] in b" :<" or value[-1] == 0x20:
        return False
    return all(0 < b < 0x80 and b not in (0x0a, 0x0d) for b in value)


def ldif_line(name, value):
    """One attribute line, base64 when the value is not a safe LDIF string."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    if _is_safe(value):
        return f"{name}: {value.decode('ascii')}" if value else f"{name}:"
    return f"{name}:: {base64.b64encode(value).decode('ascii')}"


def format_ldif(entries):
    """The inverse of parse_ldif: content LDIF for [(dn, {attr: [values]})]."""
    records = []
    for dn, attrs in entries:
        lines = [ldif_line("dn", dn)]
        for name, values in attrs.items():
            lines.extend(ldif_line(name, v) for v in values)
        records.append("\n".join(lines) + "\n")
    return "\n".join(records)


# ---------------------------------------------------------------------------
# Test data

# Binary value with NUL, CR, LF, an invalid UTF-8 pair and high bytes.
_PHOTO_B64 = "/9j/4AAQSkZJRgABAQAAAQABAACAf/4ACg3DKP/Z"

_BASE_TEMPLATE = """\
dn: ou=People,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: People
description: Everyone in the example directory

dn: uid=bjensen,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Babs Jensen
sn: Jensen
givenName: Babs
uid: bjensen
mail: bjensen@example.com
telephoneNumber: +1 408 555 1862
telephoneNumber: +1 408 555 1992
description: Directory administrator

dn: uid=bjensen2,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Barbara Jensen
sn: Jensen
givenName: Barbara
uid: bjensen2
mail: barbara.jensen@example.com
telephoneNumber: +1 408 555 1212
description: Product manager

dn: uid=jmueller,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn:: SsO8cmdlbiBNw7xsbGVy
sn:: TcO8bGxlcg==
givenName:: SsO8cmdlbg==
uid: jmueller
mail: jmueller@example.com
telephoneNumber: +49 89 1234 5678
description:: RW50d2lja2xlciBmw7xyIFZlcnplaWNobmlzZGllbnN0ZQ==

dn: uid=kvaughan,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Kirsten Vaughan
sn: Vaughan
givenName: Kirsten
uid: kvaughan
mail: kvaughan@example.com
telephoneNumber: +1 408 555 5625
description: Has a photo
jpegPhoto:: {photo}

dn: uid=scarter,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Sam Carter
sn: Carter
givenName: Sam
uid: scarter
mail: scarter@example.com
telephoneNumber: +1 408 555 4798
description: Likes (parentheses), stars * and back\\slashes

dn: uid=tmorris,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Ted Morris
sn: Morris
givenName: Ted
uid: tmorris
mail: tmorris@example.com
telephoneNumber: +1 408 555 9187
description: Sales

dn: uid=abergin,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Andy Bergin
sn: Bergin
givenName: Andy
uid: abergin
mail: abergin@example.com
telephoneNumber: +1 408 555 8585
description: Research

dn: uid=rwong,ou=People,{suffix}
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: inetOrgPerson
cn: Rachel Wong
sn: Wong
givenName: Rachel
uid: rwong
mail: rwong@example.com
telephoneNumber: +1 408 555 2320
description: Research

dn: ou=Groups,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: Groups

dn: cn=Staff,ou=Groups,{suffix}
objectClass: top
objectClass: groupOfNames
cn: Staff
description: All staff
member: uid=bjensen,ou=People,{suffix}
member: uid=jmueller,ou=People,{suffix}
member: uid=abergin,ou=People,{suffix}

dn: ou=Units,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: Units
description: Scope tests: two children, one grandchild

dn: ou=Sales,ou=Units,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: Sales

dn: ou=Research,ou=Units,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: Research

dn: ou=Lab,ou=Research,ou=Units,{suffix}
objectClass: top
objectClass: organizationalUnit
ou: Lab
"""


def _suffix_entry(suffix):
    rdn = split_dn(suffix)[0]
    attr, _, value = rdn.partition("=")
    attr = attr.strip().lower()
    value = value.strip()
    if attr == "dc":
        return (f"dn: {suffix}\nobjectClass: top\nobjectClass: dcObject\n"
                f"objectClass: organization\ndc: {value}\no: {value.capitalize()}\n")
    if attr == "o":
        return f"dn: {suffix}\nobjectClass: top\nobjectClass: organization\no: {value}\n"
    if attr == "ou":
        return f"dn: {suffix}\nobjectClass: top\nobjectClass: organizationalUnit\nou: {value}\n"
    raise ValueError(f"no base entry for a suffix starting with {rdn!r}")


def base_ldif(suffix=DEFAULT_SUFFIX):
    """The base entries under `suffix`, parents before children."""
    return _suffix_entry(suffix) + "\n" + _BASE_TEMPLATE.format(suffix=suffix, photo=_PHOTO_B64)


BASE_LDIF = base_ldif()


def generate_people_ldif(n, suffix=DEFAULT_SUFFIX, container="ou=Bench"):
    """LDIF of `container` under `suffix` and `n` inetOrgPerson entries in it.

    Each person has 12 attribute types (15 values); the data is deterministic,
    so runs compare.  Load it together with the base entries, for example
    ``Slapd(ldif=BASE_LDIF + "\\n" + generate_people_ldif(20000))``.
    """
    base = f"{container},{suffix}"
    ou = container.partition("=")[2]
    parts = [f"dn: {base}\nobjectClass: top\nobjectClass: organizationalUnit\nou: {ou}\n"]
    for i in range(n):
        uid = f"user{i:06d}"
        given = f"Given{i % 997}"
        sn = f"Surname{i}"
        parts.append(
            f"dn: uid={uid},{base}\n"
            "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
            "objectClass: inetOrgPerson\n"
            f"cn: {given} {sn}\nsn: {sn}\ngivenName: {given}\nuid: {uid}\n"
            f"mail: {uid}@example.com\ntelephoneNumber: +1 555 {i // 10000:03d} {i % 10000:04d}\n"
            f"title: Engineer grade {i % 7}\n"
            f"departmentNumber: {1000 + i % 50}\nemployeeNumber: {100000 + i}\n"
            f"l: City {i % 31}\n"
            f"description: Generated person number {i} for benchmarks\n"
        )
    return "\n".join(parts)


# ---------------------------------------------------------------------------
# Processes

def find_tool(name):
    path = os.environ.get("PATH", os.defpath)
    found = shutil.which(name, path=os.pathsep.join([path, *_SBIN_DIRS]))
    if found is None:
        raise SlapdError(
            f"{name} not found: the tests need OpenLDAP's server and tools "
            "(Debian packages slapd and ldap-utils; `make deps` installs them)")
    return found


def _free_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _tool_env(tls_home=None, ca_file=None, verify=True):
    """The tools' environment.  Without `tls_home`: LDAPNOINIT keeps ~/.ldaprc,
    /etc/ldap/ldap.conf and LDAP* variables out.  The tools take their TLS settings
    only from those, so with `tls_home` the user's files and variables are kept out
    instead (HOME and the working folder are the server's own) and the authority to
    trust is given as LDAPTLS_CACERT."""
    env = dict(os.environ)
    if tls_home is None:
        env["LDAPNOINIT"] = "1"
    else:
        for name in [n for n in env if n.startswith("LDAP")]:
            del env[name]
        env["HOME"] = tls_home
        env["LDAPTLS_CACERT"] = ca_file
        env["LDAPTLS_REQCERT"] = "demand" if verify else "never"
    # A sanitizer runtime preloaded into the test interpreter is for our code, not the server's.
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env.pop(name, None)
    return env


def _ssha(password):
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


def _conf_quote(text):
    if any(c in text for c in '"\\\n\r'):
        raise ValueError(f"unsupported character in configuration value {text!r}")
    return f'"{text}"'


_tools = {}


def _tool(name):
    if name not in _tools:
        _tools[name] = find_tool(name)
    return _tools[name]


def _death_signal_hook():
    """A preexec_fn giving slapd SIGTERM if the test process dies without running
    its finalizers (SIGKILL, a CI timeout); None where that is not available.

    The death signal follows the thread that forks, so only the main thread
    asks for it, and everything the child calls is looked up here, before fork.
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


class _Resources:
    """What a Slapd owns, kept apart so a finalizer can release it without the Slapd."""

    def __init__(self):
        self.proc = None
        self.log = None
        self.dir = None

    def terminate(self, timeout):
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

    def release(self):
        self.terminate(10.0)
        folder, self.dir = self.dir, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


class Slapd:
    """A throwaway slapd on 127.0.0.1.

    `extra_config` is placed in the global section (modules, schema includes,
    default referral, limits, ``security simple_bind=128`` for a server that takes
    passwords only over TLS).  `database_config` is placed in the database section
    before the closing ``access to * by * read`` rule, so access rules given there
    take precedence over it (``access to * by tls_ssf=128 read by * none`` gives
    entries readable only over TLS).  `ldif` is loaded with slapadd before the
    first start; the default base entries follow `suffix`.

    `tls=True` adds listeners on ldaps (`ldaps_port`, `ldaps_uri`) and on a Unix
    socket (`ldapi_path`, `ldapi_uri`) beside ldap, and StartTLS on ldap.  The
    server presents `certificate`: a name of certs.PAIRS ("server", the one that
    verifies, or "untrusted", "wrong_host", "expired") or a certs.Pair of files.
    `authority` (default: certs.shared()) issued them; `ca_file` is the file a
    client is to trust, and slapd checks client certificates against it
    (TLSVerifyClient try: a client may present one).  The command-line tools speak
    ldaps to such a server, trusting `ca_file` (and, for a certificate that does
    not verify, accepting it: they are the harness, not the client under test).
    """

    host = "127.0.0.1"
    maxsize = 256 * 1024 * 1024
    start_timeout = 20.0
    stop_timeout = 10.0
    tool_timeout = 120.0

    def __init__(self, suffix=DEFAULT_SUFFIX, extra_config="", ldif=BASE_LDIF,
                 sizelimit="unlimited", database_config="", tls=False, certificate="server",
                 authority=None):
        if str(sizelimit) != "unlimited" and not str(sizelimit).isdigit():
            raise ValueError(f"sizelimit must be 'unlimited' or a count, not {sizelimit!r}")
        _conf_quote(suffix)
        if ldif is BASE_LDIF and _dn_key(suffix) != _dn_key(DEFAULT_SUFFIX):
            ldif = base_ldif(suffix)
        self.suffix = suffix
        self.root_dn = "cn=Manager," + suffix
        self.root_pw = secrets.token_urlsafe(24)
        self.ldif = ldif or ""
        self.extra_config = extra_config
        self.database_config = database_config
        self.sizelimit = str(sizelimit)
        self.tls = bool(tls)
        self.authority = self.certificate = None
        self.ldaps_port = None
        if self.tls:
            self.authority = authority or certs.shared()
            if isinstance(certificate, str):
                self.certificate = self.authority.pair(certificate)
                self._tools_verify = certificate == "server"
            else:
                self.certificate = certs.Pair(*certificate)
                self._tools_verify = False
            for path in (self.authority.ca_file, *self.certificate):
                _conf_quote(path)
        self._pick_ports()
        self.pid = None
        self._log_start = 0
        self._base_entries = None
        self._res = _Resources()
        self._finalizer = weakref.finalize(self, self._res.release)

    # -- paths and state ---------------------------------------------------

    def _pick_ports(self):
        self.port = _free_port(self.host)
        if self.tls:
            while True:
                self.ldaps_port = _free_port(self.host)
                if self.ldaps_port != self.port:
                    break

    @property
    def uri(self):
        return f"ldap://{self.host}:{self.port}"

    @property
    def ldaps_uri(self):
        return f"ldaps://{self.host}:{self.ldaps_port}" if self.tls else None

    @property
    def ldapi_path(self):
        """The Unix socket's path; None without TLS or before the first start."""
        if not self.tls or self._res.dir is None:
            return None
        return os.path.join(self._res.dir, "ldapi")

    @property
    def ldapi_uri(self):
        path = self.ldapi_path
        return None if path is None else "ldapi://" + urllib.parse.quote(path, safe="")

    @property
    def ca_file(self):
        return self.authority.ca_file if self.tls else None

    @property
    def dir(self):
        return self._res.dir

    @property
    def running(self):
        proc = self._res.proc
        return proc is not None and proc.poll() is None

    def _path(self, name):
        return os.path.join(self._res.dir, name)

    def __repr__(self):
        state = "running" if self.running else "stopped"
        return f"<Slapd {self.suffix} at {self.uri} {state}>"

    # -- life cycle --------------------------------------------------------

    def start(self):
        if self._res.dir is not None:
            raise SlapdError("this server was already started; use restart()")
        slapd, slapadd = _tool("slapd"), _tool("slapadd")
        _tool("ldapsearch")
        self._res.dir = self._make_folder()
        try:
            self._write_config()
            if self.ldif.strip():
                self._slapadd(slapadd)
            for attempt in range(3):
                try:
                    self._launch(slapd)
                    break
                except _PortTaken:
                    # Someone took the port between our probe and slapd's bind.
                    if attempt == 2:
                        raise SlapdError(f"no free port for slapd:\n{self._log_text()}")
                    self._pick_ports()
        except BaseException:
            self._res.release()
            self.pid = None
            raise
        return self

    def stop(self):
        """Stop the server (TERM, then KILL after a bound) and remove its folder."""
        self._res.release()
        self.pid = None

    def kill(self):
        """Make the server vanish at once (SIGKILL); the data stays for restart()."""
        proc = self._res.proc
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        self._res.terminate(self.stop_timeout)
        self.pid = None

    def restart(self):
        """Stop the server if it runs and start it again on the same port and data."""
        if self._res.dir is None:
            return self.start()
        self._res.terminate(self.stop_timeout)
        self.pid = None
        try:
            self._launch(_tool("slapd"))
        except _PortTaken:
            raise SlapdError(f"port {self.port} was taken while slapd was down:\n{self._log_text()}")
        return self

    def _make_folder(self):
        folder = tempfile.mkdtemp(prefix="ldap-test-slapd-")
        if self.tls and len(os.fsencode(os.path.join(folder, "ldapi"))) > _SUN_PATH_MAX:
            # A long TMPDIR: the socket needs a short path, so the folder goes to /tmp.
            os.rmdir(folder)
            folder = tempfile.mkdtemp(prefix="ldap-test-slapd-", dir="/tmp")
        return folder

    def __enter__(self):
        if not self.running:
            self.restart()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _write_config(self):
        folder = self._res.dir
        os.mkdir(self._path("db"), 0o700)
        fd = os.open(self._path("rootpw"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.root_pw)           # -y takes the whole file: no newline
        includes = "\n".join(f"include {_conf_quote(os.path.join(SCHEMA_DIR, s + '.schema'))}"
                             for s in SCHEMAS)
        conf = f"""\
# Throwaway test server; everything it needs lives in this folder.
modulepath {_conf_quote(MODULE_DIR)}
moduleload back_mdb
{includes}
allow bind_v2
sizelimit {self.sizelimit}
pidfile {_conf_quote(os.path.join(folder, "slapd.pid"))}
argsfile {_conf_quote(os.path.join(folder, "slapd.args"))}
{self._tls_config()}
{self.extra_config}

database mdb
maxsize {self.maxsize}
suffix {_conf_quote(self.suffix)}
rootdn {_conf_quote(self.root_dn)}
rootpw {_ssha(self.root_pw)}
directory {_conf_quote(self._path("db"))}
index objectClass eq
index uid,cn,mail eq
{self.database_config}
access to * by * read
"""
        fd = os.open(self._path("slapd.conf"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(conf)

    def _tls_config(self):
        if not self.tls:
            return ""
        return (f"TLSCACertificateFile {_conf_quote(self.authority.ca_file)}\n"
                f"TLSCertificateFile {_conf_quote(self.certificate.cert)}\n"
                f"TLSCertificateKeyFile {_conf_quote(self.certificate.key)}\n"
                "TLSVerifyClient try")

    def _listeners(self):
        urls = [f"{self.uri}/"]
        if self.tls:
            urls += [f"{self.ldaps_uri}/", f"{self.ldapi_uri}/"]
        return " ".join(urls)

    def _slapadd(self, slapadd):
        data = self._path("data.ldif")
        with open(data, "w", encoding="utf-8") as f:
            f.write(self.ldif)
        try:
            done = subprocess.run([slapadd, "-q", "-f", self._path("slapd.conf"), "-l", data],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  errors="replace", env=_tool_env(), timeout=self.tool_timeout)
        finally:
            os.unlink(data)
        if done.returncode != 0:
            raise SlapdError(f"slapadd failed with status {done.returncode}:\n{done.stderr}",
                             done.returncode, done.stderr)

    def _launch(self, slapd):
        if self._res.log is not None:
            self._res.log.close()
        self._res.log = open(self._path("slapd.log"), "ab")
        self._log_start = self._res.log.tell()
        if self.tls and os.path.exists(self.ldapi_path):
            os.unlink(self.ldapi_path)      # left behind by a server that was killed
        proc = subprocess.Popen(
            [slapd, "-h", self._listeners(), "-f", self._path("slapd.conf"),
             "-d", _SLAPD_LOG_LEVEL],
            stdin=subprocess.DEVNULL, stdout=self._res.log, stderr=subprocess.STDOUT,
            env=_tool_env(), start_new_session=True, preexec_fn=_death_signal_hook())
        self._res.proc = proc
        self.pid = proc.pid
        try:
            self._wait_ready(proc)
        except BaseException:
            self._res.terminate(self.stop_timeout)
            self.pid = None
            raise

    def _wait_ready(self, proc):
        deadline = time.monotonic() + self.start_timeout
        pause = 0.01
        while True:
            status = proc.poll()
            if status is not None:
                log = self._log_text()
                if "errno=98" in log or "Address already in use" in log:
                    raise _PortTaken()
                raise SlapdError(f"slapd exited with status {status} before answering:\n{log}",
                                 status, log)
            if self._answers():
                return
            if time.monotonic() > deadline:
                raise SlapdError(f"slapd did not answer on {self.uri} within "
                                 f"{self.start_timeout:g} s:\n{self._log_text()}")
            time.sleep(pause)
            pause = min(pause * 2, 0.2)

    def _answers(self):
        try:
            socket.create_connection((self.host, self.port), timeout=1.0).close()
        except OSError:
            return False
        try:
            done = subprocess.run(
                [_tool("ldapsearch"), "-x", "-LLL", "-o", "nettimeout=2", "-H", self.uri,
                 "-b", "", "-s", "base", "(objectClass=*)", "1.1"],
                stdin=subprocess.DEVNULL, capture_output=True, env=_tool_env(), timeout=10)
        except subprocess.TimeoutExpired:
            return False
        return done.returncode == 0

    def _log_text(self):
        try:
            with open(self._path("slapd.log"), "rb") as f:
                f.seek(self._log_start)
                return f.read().decode("utf-8", "replace")
        except (OSError, TypeError):
            return "(no log)"

    # -- command-line tools ------------------------------------------------

    def _run_tool(self, tool, args, bind=True, input=None):
        if self._res.dir is None:
            raise SlapdError("the server is not started")
        cmd = [_tool(tool), "-x", "-H", self.ldaps_uri if self.tls else self.uri]
        if bind:
            cmd += ["-D", self.root_dn, "-y", self._path("rootpw")]
        cmd += [str(a) for a in args]
        if isinstance(input, str):
            input = input.encode("utf-8")
        try:
            done = subprocess.run(cmd, input=input if input is not None else b"",
                                  capture_output=True, env=self.tool_env(), cwd=self._res.dir,
                                  timeout=self.tool_timeout)
        except subprocess.TimeoutExpired as e:
            raise SlapdError(f"{tool} did not finish within {self.tool_timeout:g} s") from e
        stdout = done.stdout.decode("utf-8", "surrogateescape")
        stderr = done.stderr.decode("utf-8", "replace")
        if done.returncode != 0:
            raise SlapdError(f"{tool} {' '.join(cmd[4:])} failed with status "
                             f"{done.returncode}:\n{stderr}", done.returncode, stderr)
        return stdout

    def tool_env(self):
        """The environment the command-line tools run in for this server (run them in
        its folder, `dir`): with TLS it trusts `ca_file`."""
        if not self.tls:
            return _tool_env()
        return _tool_env(self._res.dir, self.authority.ca_file, self._tools_verify)

    def ldapsearch(self, *args, bind=True):
        """Run ``ldapsearch -x -LLL -o ldif-wrap=no -H uri`` (as the root DN unless
        bind=False) with `args`; return its standard output."""
        return self._run_tool("ldapsearch", ["-LLL", "-o", "ldif-wrap=no", *args], bind)

    def ldapadd(self, ldif, *args):
        """Add the entries of `ldif` as the root DN; extra tool options in `args` (e.g. "-M")."""
        return self._run_tool("ldapadd", args, input=ldif)

    def ldapmodify(self, ldif, *args):
        """Apply the change records of `ldif` as the root DN."""
        return self._run_tool("ldapmodify", args, input=ldif)

    # -- restoring the base entries -----------------------------------------

    def entries(self):
        """Everything under the suffix as parse_ldif() gives it (referral objects included)."""
        try:
            out = self.ldapsearch("-M", "-b", self.suffix, "-s", "sub", "(objectClass=*)", "*", "ref")
        except SlapdError as e:
            if e.returncode == 32:       # noSuchObject: even the suffix entry is gone
                return []
            raise
        return parse_ldif(out)

    def reset(self):
        """Bring the directory back to the loaded LDIF; return how many entries changed.

        One search reads the whole tree; only the differences are written, in
        one ldapmodify run: entries not in the set are deleted (deepest first),
        missing ones added, changed ones given back their attributes.
        """
        if self._base_entries is None:
            self._base_entries = parse_ldif(self.ldif)
        base = self._base_entries
        current = {_dn_key(dn): (dn, attrs) for dn, attrs in self.entries()}
        base_keys = {_dn_key(dn) for dn, _ in base}
        extra = sorted((dn for key, (dn, _) in current.items() if key not in base_keys),
                       key=lambda dn: -len(split_dn(dn)))
        records = [_delete_record(dn) for dn in extra]
        changed = len(extra)
        kept_parents = {_dn_key(",".join(split_dn(dn)[1:]))
                        for key, (dn, _) in current.items() if key in base_keys}
        for dn, attrs in base:
            key = _dn_key(dn)
            if key not in current:
                records.append(_add_record(dn, attrs))
                changed += 1
                continue
            now = {name.lower(): values for name, values in current[key][1].items()}
            want = {name.lower(): (name, values) for name, values in attrs.items()}
            if now == {lower: values for lower, (_, values) in want.items()}:
                continue
            changed += 1
            if now.get("objectclass") != want.get("objectclass", ("", None))[1] \
                    and key not in kept_parents:
                # A structural class cannot be modified; a leaf can be made anew.
                records += [_delete_record(dn), _add_record(dn, attrs)]
                continue
            lines = [ldif_line("dn", dn), "changetype: modify"]
            for lower, (name, values) in want.items():
                if now.get(lower) != values:
                    lines += [f"replace: {name}", *(ldif_line(name, v) for v in values), "-"]
            lines += [f"delete: {lower}\n-" for lower in now if lower not in want]
            records.append("\n".join(lines) + "\n")
        if records:
            self.ldapmodify("\n".join(records), "-M")
        return changed


def _delete_record(dn):
    return f"{ldif_line('dn', dn)}\nchangetype: delete\n"


def _add_record(dn, attrs):
    lines = [ldif_line("dn", dn), "changetype: add"]
    for name, values in attrs.items():
        lines.extend(ldif_line(name, v) for v in values)
    return "\n".join(lines) + "\n"


class _PortTaken(Exception):
    pass
