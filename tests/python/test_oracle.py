"""search_s against the reference client: for a table of filters, the same server gives the same
entries with the same values to us and to ldapsearch -LLL."""

import pytest

import ldap
from tests.support.slapd import parse_ldif

FILTERS = [
    "(objectClass=*)",
    "(sn=Jensen)",
    "sn=Jensen",                                  # a bare filter
    "(cn=Ba*)",
    "(cn=*en*se*)",
    "(mail=*@example.com)",
    "(&(objectClass=person)(|(sn=Jensen)(sn=Carter)))",
    "(!(objectClass=person))",
    "(&(objectClass=inetOrgPerson)(!(uid=bjensen)))",
    "(createTimestamp>=19700101000000Z)",          # ordering needs an attribute that has it
    "(createTimestamp<=19700101000000Z)",
    "(sn~=jensen)",
    "(telephoneNumber=*)",
    "(cn:caseExactMatch:=Babs Jensen)",
    "(ou:dn:=People)",
    "(description=*\\28*)",                        # an escaped parenthesis
    "(cn=J\\c3\\bcrgen M\\c3\\bcller)",            # UTF-8 by escapes
    "(cn=Jürgen*)",                               # UTF-8 as typed
    "(&)",
    "(|(uid=nobody)(uid=none))",
]
MATCH_NOTHING = {"(createTimestamp<=19700101000000Z)", "(|(uid=nobody)(uid=none))"}


@pytest.mark.parametrize("filterstr", FILTERS)
def test_same_answer_as_ldapsearch(slapd, root_conn, filterstr):
    ours = root_conn.search_s(slapd.suffix, ldap.SCOPE_SUBTREE, filterstr)
    theirs = parse_ldif(slapd.ldapsearch("-b", slapd.suffix, "-s", "sub", filterstr))
    assert sorted(ours) == sorted(theirs)
    assert bool(ours) == (filterstr not in MATCH_NOTHING)
