"""Throwaway OpenLDAP servers on loopback for the tests, the demo and the benchmarks.

A `Slapd` is an ldap.testing.Server, the package's own throwaway slapd (private
temporary folder, free port, slapd.conf, LDIF loaded with slapadd, stopped and
removed on `stop()`), with what this project's tests add: the base entries, the
test authority's certificates, the command-line tools run against it and
`reset()` back to the loaded entries.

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
import os
import shutil
import subprocess

from ldap import testing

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

DEFAULT_SUFFIX = testing.DEFAULT_SUFFIX
_SBIN_DIRS = ("/usr/sbin", "/usr/local/sbin", "/sbin")

# A server or tool failure; carries the tool's exit status and stderr.
SlapdError = testing.ServerError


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


def base_ldif(suffix=DEFAULT_SUFFIX):
    """The base entries under `suffix`, parents before children."""
    return testing.suffix_entry(suffix) + "\n" + _BASE_TEMPLATE.format(suffix=suffix, photo=_PHOTO_B64)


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


_tools = {}


def _tool(name):
    if name not in _tools:
        _tools[name] = find_tool(name)
    return _tools[name]


_death_signal_hook = testing.death_signal_hook


class Slapd(testing.Server):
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

    access = ("access to * by * read",)

    def __init__(self, suffix=DEFAULT_SUFFIX, extra_config="", ldif=BASE_LDIF,
                 sizelimit="unlimited", database_config="", tls=False, certificate="server",
                 authority=None, overlays=()):
        if ldif is BASE_LDIF and _dn_key(suffix) != _dn_key(DEFAULT_SUFFIX):
            ldif = base_ldif(suffix)
        super().__init__(suffix, ldif=ldif or "", tls=tls, ldapi=tls, config=extra_config,
                         database_config=database_config, sizelimit=sizelimit,
                         overlays=overlays)
        self.extra_config = extra_config
        self.authority = self.certificate = None
        if self.tls:
            self.authority = authority or certs.shared()
            if isinstance(certificate, str):
                self.certificate = self.authority.pair(certificate)
                self._tools_verify = certificate == "server"
            else:
                self.certificate = certs.Pair(*certificate)
                self._tools_verify = False
            for path in (self.authority.ca_file, *self.certificate):
                testing.conf_quote(path)
        self._base_entries = None

    # -- paths and state ---------------------------------------------------

    @property
    def uri(self):
        return self.url

    @property
    def ldaps_uri(self):
        return self.ldaps_url

    @property
    def ldapi_uri(self):
        return self.ldapi_url

    @property
    def ca_file(self):
        return self.authority.ca_file if self.tls else None

    @property
    def dir(self):
        return self.folder

    def _tls_files(self):
        return (self.authority.ca_file, *self.certificate)

    # -- life cycle --------------------------------------------------------

    def start(self):
        _tool("ldapsearch")
        return super().start()

    def __enter__(self):
        if not self.running:
            self.restart()
        return self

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
