// User-friendly-name (UFN) searches (RFC 1781) and their per-session settings.
//
// A UFN is a list of name components separated by ",", most specific first: "Babs Jensen,
// People, Example". A component may hold a "," written as "\," or inside double quotes; a
// backslash takes the character after it literally, quotes are dropped, and the blanks around a
// component are not part of it. An empty component is an error.
//
// ldap_ufn_search_s resolves a name from its last component to its first:
//   1. The server's naming contexts: the root DSE's namingContexts (the root itself when none
//      are published or the root DSE cannot be read).
//   2. The last component is looked for under each context, searched as a subtree (the context
//      entry included), with the filters of the set "ufn last".
//   3. Each component between the last and the first is looked for under every entry found by
//      the step before, with the set "ufn intermediate", one level down unless the filter gives a
//      scope.
//   4. The first component is looked for the same way with the set "ufn first", as a subtree
//      unless the filter gives a scope, with the caller's attribute list; its entries are the
//      answer. A one-component name uses "ufn first" directly under the naming contexts.
// Under each base the filters are tried in order until one finds something. When nothing is
// found and a prefix is set, the search runs once more with the prefix's components appended.
//
// Every search goes through ldap_search_st, so the session's size and time limits, dereferencing,
// cache and referral settings apply. A base that no longer exists finds nothing; any other failed
// search ends the whole search with its code (when it is a search for the first component, the
// entries found so far are handed back with it).
//
// The answer is one chain: the distinct entries (by DN, as fold_dn compares them: without regard
// to case or insignificant blanks) followed by the result message of the last successful search
// for the first component, released with ldap_msgfree. Nothing found gives LDAP_NO_SUCH_OBJECT
// and no chain. A name or prefix that does not split, or a component longer than kMaxFilterValue
// bytes, gives LDAP_PARAM_ERROR.
//
// ldap_ufn_setfilter reads a configuration file (filterconf.hpp) and makes it the session's, in
// place of the built-in one or one loaded before. A failure gives null with errno set: what
// open() or read() said; EISDIR for a directory, EINVAL for anything else that is not a regular
// file (a FIFO is refused without waiting for a writer); EFBIG past kMaxFilterFile bytes; EINVAL
// for a syntax error, whose line and reason also go to the session's error state
// (LDAP_PARAM_ERROR). The configuration in use then stays. ldap_ufn_setprefix sets the prefix, a
// UFN of its own; null or blanks mean none.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "features/filterconf.hpp"

// A loaded filter configuration, handed out by ldap_ufn_setfilter. The session owns it: the
// caller never frees it, and it stays valid until the next successful ldap_ufn_setfilter on the
// session or the session's end.
struct LDAPFiltDesc {
    ldapc::FilterConfig config;
};

namespace ldapc {

// Files larger than this are refused (EFBIG).
inline constexpr size_t kMaxFilterFile = size_t{1} << 20;

struct UfnSettings {
    std::mutex mu;                                // guards the two fields below
    std::shared_ptr<const FilterConfig> filters;  // null: the built-in configuration
    std::string prefix;                           // empty: none
};

struct Attachment;
// The UFN settings of a session to be, for the API to attach as the session opens (SessionHooks).
std::unique_ptr<Attachment> new_ufn_state();
// The session's UFN settings (attached to it at open).
UfnSettings& ufn_settings(LDAP* ld);

// Splits a UFN into its components, most specific first. False, with `why`, on an empty name or
// component, or an unclosed quote.
bool split_ufn(std::string_view ufn, std::vector<std::string>& components, std::string& why);

}  // namespace ldapc
