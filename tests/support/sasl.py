"""slapd set up for SASL binds.

    server = sasl_slapd(tls=True)        # a Slapd, not started
    server.start()
    PASSWORDS["bjensen"]                 # the clear password slapd checks SASL binds against

Every SASL identity of the form ``uid=NAME[,cn=REALM],cn=MECH,cn=auth`` is mapped
(authz-regexp) to the person with that uid under ou=People; the challenge-response
mechanisms (CRAM-MD5, DIGEST-MD5, SCRAM) are checked against the cleartext
userPassword of that entry, which only authentication may read.  The entries
under ou=Secret are readable only through a security layer of strength 56 or
more (``sasl_ssf=56``), which shows that a layer is really on.  EXTERNAL
identities are left as slapd makes them: the peer credentials of an ldapi
connection (``gidNumber=G+uidNumber=U,cn=peercred,cn=external,cn=auth``) and the
subject of a client certificate.

Answers that span many buffers of a security layer come from the people under
ou=Many and from one entry (cn=Large Photo,ou=People) whose photo alone is larger
than a layer's buffer.

The passwords are made per process with `secrets`.
"""

import secrets

from .slapd import DEFAULT_SUFFIX, Slapd, base_ldif, format_ldif, generate_people_ldif, parse_ldif

__all__ = [
    "LARGE_PHOTO",
    "MANY_PEOPLE",
    "PASSWORDS",
    "SECRET_ENTRIES",
    "peercred_dn",
    "sasl_database_config",
    "sasl_extra_config",
    "sasl_ldif",
    "sasl_slapd",
]

# The people who may bind with SASL, and their clear passwords.
PASSWORDS = {uid: secrets.token_urlsafe(12) for uid in ("bjensen", "scarter", "tmorris")}

# The entries under ou=Secret, by their first RDN.
SECRET_ENTRIES = ("ou=Secret", "cn=Layered Only,ou=Secret")

# A photo several times the size of a layer's buffer (64 KiB), and the people under ou=Many.
LARGE_PHOTO = bytes((i * 7919 + i // 251) % 256 for i in range(256 * 1024))
MANY_PEOPLE = 300


def sasl_extra_config(suffix=DEFAULT_SUFFIX):
    """The global section: the identity mapping."""
    return (
        "sasl-host localhost\n"
        f'authz-regexp "^uid=([^,]+)(,cn=[^,]+)?,cn=[^,]+,cn=auth$" '
        f'"ldap:///ou=People,{suffix}??one?(uid=$1)"\n'
    )


def sasl_database_config(suffix=DEFAULT_SUFFIX):
    """The access rules: passwords for authentication (and their owner), the
    secret subtree only through a layer."""
    return (
        f'access to dn.subtree="ou=Secret,{suffix}"\n'
        "    by sasl_ssf=56 read\n"
        "    by * none\n"
        "access to attrs=userPassword\n"
        "    by self write\n"
        "    by * auth\n"
    )


def sasl_ldif(suffix=DEFAULT_SUFFIX, passwords=None):
    """The base entries with the people's clear passwords, and the secret subtree."""
    passwords = PASSWORDS if passwords is None else passwords
    entries = parse_ldif(base_ldif(suffix))
    for dn, attrs in entries:
        uid = dn.split(",", 1)[0].partition("=")[2]
        if dn.lower().startswith("uid=") and uid in passwords:
            attrs["userPassword"] = [passwords[uid].encode("utf-8")]
    entries.append((f"ou=Secret,{suffix}", {
        "objectClass": [b"top", b"organizationalUnit"], "ou": [b"Secret"]}))
    entries.append((f"cn=Layered Only,ou=Secret,{suffix}", {
        "objectClass": [b"top", b"person"], "cn": [b"Layered Only"], "sn": [b"Only"]}))
    entries.append((f"cn=Large Photo,ou=People,{suffix}", {
        "objectClass": [b"top", b"person", b"organizationalPerson", b"inetOrgPerson"],
        "cn": [b"Large Photo"], "sn": [b"Photo"], "jpegPhoto": [LARGE_PHOTO]}))
    entries += parse_ldif(generate_people_ldif(MANY_PEOPLE, suffix, container="ou=Many"))
    return format_ldif(entries)


def sasl_slapd(suffix=DEFAULT_SUFFIX, extra_config="", database_config="", **kwargs):
    """A Slapd (not started) with the SASL set-up; further arguments go to Slapd
    (tls=True for ldaps, StartTLS and the ldapi socket)."""
    return Slapd(suffix=suffix, ldif=sasl_ldif(suffix),
                 extra_config=sasl_extra_config(suffix) + extra_config,
                 database_config=sasl_database_config(suffix) + database_config, **kwargs)


def peercred_dn(uid, gid):
    """The identity slapd gives an EXTERNAL bind over ldapi."""
    return f"gidNumber={gid}+uidNumber={uid},cn=peercred,cn=external,cn=auth"
