"""Throwaway certificates for the TLS tests, made with the `openssl` command.

    pki = certs.shared()              # made once per process, removed at exit
    pki.ca_file                       # the authority the tests trust
    pki.server                        # Pair(cert, key) for IP 127.0.0.1 and DNS localhost
    pki.pair("expired")               # any of PAIRS by name

Everything lives in one mode-0700 folder.  The keys are EC P-256 in PEM (quick to make, and
read by slapd's TLS library as well as by OpenSSL), unencrypted, mode 0600.  Besides the server
certificate the authority issues the ones a client has to refuse, and a client certificate:

    server      IP:127.0.0.1, DNS:localhost, valid now
    untrusted   the same names, issued by another authority (not in ca_file)
    wrong_host  DNS:other.example.com only
    expired     IP:127.0.0.1, DNS:localhost, validity ended 30 days ago
    client      subject cn=client,dc=example,dc=com, for client authentication
    cn_only     CN=localhost and no subject alternative name at all
    partial_wildcard  DNS:f*.example.com (a wildcard that is only part of a label)
    wildcard    DNS:*.example.com
"""

import collections
import datetime
import os
import shutil
import subprocess
import tempfile
import threading
import weakref

__all__ = ["Authority", "CertError", "PAIRS", "Pair", "shared"]

Pair = collections.namedtuple("Pair", "cert key")

SERVER_SUBJECT = "CN=localhost,O=LDAP test"
CLIENT_SUBJECT = "CN=client,DC=example,DC=com"
OTHER_HOST = "other.example.com"

# name: (subject as `openssl -subj` takes it, extension section, issued by the other authority,
#        validity as days from now: (first, last))
_LEAVES = {
    "server": ("/O=LDAP test/CN=localhost", "server", False, (-1, 30)),
    "untrusted": ("/O=LDAP test/CN=localhost", "server", True, (-1, 30)),
    "wrong_host": (f"/O=LDAP test/CN={OTHER_HOST}", "other_host", False, (-1, 30)),
    "expired": ("/O=LDAP test/CN=localhost", "server", False, (-60, -30)),
    "client": ("/DC=com/DC=example/CN=client", "client", False, (-1, 30)),
    "cn_only": ("/O=LDAP test/CN=localhost", "cn_only", False, (-1, 30)),
    "partial_wildcard": ("/O=LDAP test/CN=f*.example.com", "partial_wildcard", False, (-1, 30)),
    "wildcard": ("/O=LDAP test/CN=*.example.com", "wildcard", False, (-1, 30)),
}
PAIRS = tuple(_LEAVES)

_CONFIG = """\
# A private authority for tests; nothing here is read from the system's configuration.
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused

[ ca ]
default_ca = here
[ here ]
dir = {folder}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = keep_all
unique_subject = no
email_in_dn = no
[ keep_all ]
commonName = optional

[ authority ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ other_host ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:{other_host}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ cn_only ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ partial_wildcard ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:f*.example.com
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ wildcard ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.example.com
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ client ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class CertError(RuntimeError):
    """An openssl command failed; carries its stderr."""


def _env():
    env = dict(os.environ)
    env.pop("OPENSSL_CONF", None)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        env.pop(name, None)
    return env


def _openssl(*args, cwd):
    openssl = shutil.which("openssl")
    if openssl is None:
        raise CertError("openssl not found: the TLS tests make their certificates with it "
                        "(Debian package openssl)")
    done = subprocess.run([openssl, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", env=_env(),
                          timeout=60)
    if done.returncode != 0:
        raise CertError(f"openssl {args[0]} failed with status {done.returncode}:\n{done.stderr}")
    return done.stdout


def _stamp(days):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return when.strftime("%Y%m%d%H%M%SZ")


class _Issuer:
    """One authority: its key, its self-signed certificate and the bookkeeping of `openssl ca`."""

    def __init__(self, folder, name, common_name):
        self.folder = os.path.join(folder, name)
        os.mkdir(self.folder, 0o700)
        os.mkdir(os.path.join(self.folder, "issued"), 0o700)
        open(os.path.join(self.folder, "index.txt"), "w").close()
        with open(os.path.join(self.folder, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(self.folder, "openssl.cnf")
        with open(self.config, "w") as f:
            f.write(_CONFIG.format(folder=self.folder, other_host=OTHER_HOST))
        self.cert = os.path.join(self.folder, "ca.pem")
        self.key = os.path.join(self.folder, "ca.key")
        _openssl("req", "-x509", "-new", "-config", self.config, "-extensions", "authority",
                 *_new_key(self.key), "-out", self.cert, "-days", "60",
                 "-subj", f"/O=LDAP test/CN={common_name}", cwd=self.folder)

    def issue(self, subject, extensions, days, cert, key):
        request = cert + ".csr"
        _openssl("req", "-new", "-config", self.config, *_new_key(key), "-out", request,
                 "-subj", subject, cwd=self.folder)
        _openssl("ca", "-batch", "-config", self.config, "-notext", "-preserveDN",
                 "-cert", self.cert, "-keyfile", self.key, "-in", request, "-out", cert,
                 "-extensions", extensions, "-startdate", _stamp(days[0]),
                 "-enddate", _stamp(days[1]), cwd=self.folder)
        os.unlink(request)


def _new_key(path):
    # The key file is made 0600 before openssl writes into it.
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", path]


class Authority:
    """The test authority and every certificate of PAIRS, in a private folder.

    `ca_file` is the only authority to trust; `other_ca_file` is the one that issued
    `untrusted`.  `server_subject` and `client_subject` are the subjects in RFC 4514 form,
    as subject(name) gives them for any of PAIRS.
    """

    server_subject = SERVER_SUBJECT
    client_subject = CLIENT_SUBJECT
    other_host = OTHER_HOST

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ldap-test-pki-")
        self._finalizer = weakref.finalize(self, shutil.rmtree, self.dir, True)
        try:
            ours = _Issuer(self.dir, "ca", "Test authority")
            other = _Issuer(self.dir, "other-ca", "Other authority")
            self.ca_file, self.other_ca_file = ours.cert, other.cert
            self._pairs = {}
            for name, (subject, extensions, by_other, days) in _LEAVES.items():
                pair = Pair(os.path.join(self.dir, name + ".pem"),
                            os.path.join(self.dir, name + ".key"))
                (other if by_other else ours).issue(subject, extensions, days, *pair)
                self._pairs[name] = pair
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def subject(name):
        """The subject of the certificate `name`, in RFC 4514 form ("CN=localhost,O=LDAP test")."""
        rdns = _LEAVES[name][0].strip("/").split("/")
        return ",".join(reversed(rdns))

    def pair(self, name):
        """The Pair(cert, key) called `name` (one of PAIRS)."""
        try:
            return self._pairs[name]
        except KeyError:
            raise ValueError(f"no certificate {name!r}; there are {', '.join(PAIRS)}") from None

    @property
    def server(self):
        return self._pairs["server"]

    @property
    def client(self):
        return self._pairs["client"]

    def remove(self):
        self._finalizer()


_shared = None
_shared_lock = threading.Lock()


def shared():
    """The process's one Authority, made on first use and removed when the process ends."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = Authority()
        return _shared
