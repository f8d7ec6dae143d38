// User-friendly-name searches and their settings; see ufn.hpp for the algorithm.
#include "features/ufn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_set>

#include "wire/protocol.hpp"
#include "session/guard.hpp"
#include "session/session.hpp"
#include "syntax/dn.hpp"
#include "syntax/text.hpp"

using namespace ldapc;

namespace ldapc {

namespace {

struct UfnState final : Attachment {
    UfnSettings settings;
};

}  // namespace

std::unique_ptr<Attachment> new_ufn_state() { return std::make_unique<UfnState>(); }

UfnSettings& ufn_settings(LDAP* ld) { return static_cast<UfnState&>(*attachment(ld)).settings; }

bool split_ufn(std::string_view ufn, std::vector<std::string>& components, std::string& why) {
    components.clear();
    using ascii::is_blank;
    std::string current;
    bool started = false;  // past the component's leading blanks
    size_t kept = 0;       // `current` up to here ends in an escaped or quoted character
    bool quoted = false;
    auto finish = [&]() -> bool {
        size_t end = current.size();
        while (end > kept && is_blank(current[end - 1])) --end;
        current.resize(end);
        if (current.empty()) {
            why = "empty name component";
            return false;
        }
        components.push_back(std::move(current));
        current.clear();
        started = false;
        kept = 0;
        return true;
    };
    for (size_t i = 0; i < ufn.size(); ++i) {
        char c = ufn[i];
        if (c == '\\' && i + 1 < ufn.size()) {
            current += ufn[++i];
            kept = current.size();
            started = true;
        } else if (c == '"') {
            quoted = !quoted;
            kept = current.size();
            started = true;
        } else if (quoted) {
            current += c;
            kept = current.size();
        } else if (c == ',') {
            if (!finish()) return false;
        } else if (!started && is_blank(c)) {
            // a blank before the component
        } else {
            current += c;
            started = true;
        }
    }
    if (quoted) {
        why = "unclosed quote in the name";
        return false;
    }
    return finish();
}

}  // namespace ldapc

namespace {

// Failures of the client side, after which no other search on the session can do better.
bool is_local_failure(int code) {
    return code == LDAP_SERVER_DOWN || code == LDAP_LOCAL_ERROR || code == LDAP_TIMEOUT ||
           code == LDAP_USER_CANCELLED || code == LDAP_NO_MEMORY ||
           code == LDAP_ENCODING_ERROR || code == LDAP_DECODING_ERROR;
}

// The entries of the answer, distinct by DN, and the result message that will end the chain.
class Answer {
public:
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        free_chain(head_);
        free_chain(final_);
    }

    bool empty() const { return head_ == nullptr; }

    // Takes over a search's chain: new entries are kept, the result message becomes the final
    // one, everything else (references, repeated entries) is released.
    void take(LDAPMessage* chain) {
        while (chain) {
            LDAPMessage* m = chain;
            chain = chain->next;
            m->next = nullptr;
            if (m->type == LDAP_RES_SEARCH_ENTRY && seen_.insert(fold_dn(m->dn)).second) {
                if (tail_)
                    tail_->next = m;
                else
                    head_ = m;
                tail_ = m;
            } else if (m->type == LDAP_RES_SEARCH_RESULT) {
                free_chain(final_);
                final_ = m;
            } else {
                free_chain(m);
            }
        }
    }

    LDAPMessage* final_message() const { return final_; }

    // The whole chain, entries then the final result; the answer is left empty.
    LDAPMessage* release() {
        LDAPMessage* chain = head_;
        if (tail_)
            tail_->next = final_;
        else
            chain = final_;
        head_ = tail_ = final_ = nullptr;
        seen_.clear();
        return chain;
    }

private:
    LDAPMessage* head_ = nullptr;
    LDAPMessage* tail_ = nullptr;
    LDAPMessage* final_ = nullptr;
    std::unordered_set<std::string> seen_;
};

class UfnSearch {
public:
    UfnSearch(LDAP* ld, const FilterConfig& config, char** attrs, int attrsonly)
        : ld_(ld), config_(config), attrs_(attrs), attrsonly_(attrsonly) {}

    // LDAP_SUCCESS with entries in `answer`, LDAP_NO_SUCH_OBJECT when nothing was found (the
    // session error not yet set), or the code of a failed search.
    int run(const std::vector<std::string>& components, Answer& answer) {
        if (!contexts_read_) {
            int rc = read_contexts();
            if (rc != LDAP_SUCCESS) return rc;
        }
        std::vector<std::string> bases = contexts_;
        bool top = true;
        for (size_t k = components.size(); k-- > 0;) {
            const bool first = k == 0;  // the component whose entries are the answer
            const char* tag = first ? "ufn first"
                              : k + 1 == components.size() ? "ufn last"
                                                           : "ufn intermediate";
            int default_scope = first ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_ONELEVEL;
            std::vector<std::string> found;
            int rc = step(bases, top, tag, components[k], default_scope, first, answer, found);
            if (rc != LDAP_SUCCESS) return rc;
            if (!first) {
                if (found.empty()) return LDAP_NO_SUCH_OBJECT;
                bases = std::move(found);
                top = false;
            }
        }
        return answer.empty() ? LDAP_NO_SUCH_OBJECT : LDAP_SUCCESS;
    }

private:
    int read_contexts() {
        char name[] = "namingContexts";
        char* attrs[] = {name, nullptr};
        LDAPMessage* chain = nullptr;
        int rc = ldap_search_st(ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                                &chain);
        if (rc == LDAP_SUCCESS) {
            if (LDAPMessage* entry = ldap_first_entry(ld_, chain)) {
                if (char** values = ldap_get_values(ld_, entry, "namingContexts")) {
                    for (char** v = values; *v; ++v) contexts_.emplace_back(*v);
                    ldap_value_free(values);
                }
            }
        }
        free_chain(chain);
        if (rc != LDAP_SUCCESS && is_local_failure(rc)) return rc;
        if (contexts_.empty()) contexts_.emplace_back();  // the root itself
        contexts_read_ = true;
        return LDAP_SUCCESS;
    }

    // Looks for `value` under each base (as subtrees when `top`, the bases being the naming
    // contexts). With `answers` the entries go into `answer`, with the caller's attributes;
    // otherwise only their DNs are asked for, and go into `found` without repeats.
    int step(const std::vector<std::string>& bases, bool top, const char* tag,
             const std::string& value, int default_scope, bool answers, Answer& answer,
             std::vector<std::string>& found) {
        const std::vector<FilterChoice> choices = config_.filters_for(tag, value);
        char no_attrs_name[] = "1.1";  // the other steps need only the DNs
        char* no_attrs[] = {no_attrs_name, nullptr};
        std::unordered_set<std::string> seen;
        for (const std::string& base : bases) {
            for (const FilterChoice& choice : choices) {
                int scope = top ? LDAP_SCOPE_SUBTREE
                                : choice.scope >= 0 ? choice.scope : default_scope;
                LDAPMessage* chain = nullptr;
                int rc = answers
                             ? ldap_search_st(ld_, base.c_str(), scope, choice.filter.c_str(),
                                              attrs_, attrsonly_, nullptr, &chain)
                             : ldap_search_st(ld_, base.c_str(), scope, choice.filter.c_str(),
                                              no_attrs, 1, nullptr, &chain);
                if (rc == LDAP_NO_SUCH_OBJECT) {
                    free_chain(chain);
                    break;  // the base is gone: no filter finds anything under it
                }
                if (rc != LDAP_SUCCESS) {
                    if (answers)
                        answer.take(chain);
                    else
                        free_chain(chain);
                    return rc;
                }
                bool any = ldap_count_entries(ld_, chain) > 0;
                if (answers) {
                    answer.take(chain);
                } else {
                    for (LDAPMessage* e = ldap_first_entry(ld_, chain); e;
                         e = ldap_next_entry(ld_, e)) {
                        if (seen.insert(fold_dn(e->dn)).second) found.emplace_back(e->dn);
                    }
                    free_chain(chain);
                }
                if (any) break;
            }
        }
        return LDAP_SUCCESS;
    }

    LDAP* ld_;
    const FilterConfig& config_;
    char** attrs_;
    int attrsonly_;
    bool contexts_read_ = false;
    std::vector<std::string> contexts_;
};

// Reads a whole regular file of at most kMaxFilterFile bytes; 0 or an errno value.
int read_file(const char* path, std::string& text) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxFilterFile) {
        err = EFBIG;
    }
    if (err == 0) {
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
            if (got > kMaxFilterFile) {  // grew while being read
                err = EFBIG;
                break;
            }
            if (got == text.size()) text.resize(text.size() * 2);
        }
        text.resize(got);
    }
    close(fd);
    return err;
}

}  // namespace

LDAPFiltDesc* ldap_ufn_setfilter(LDAP* ld, const char* path) noexcept {
    if (!ld || !path) {
        errno = EINVAL;
        return nullptr;
    }
    LDAPFiltDesc* loaded = guarded(ld, static_cast<LDAPFiltDesc*>(nullptr), [&]() -> LDAPFiltDesc* {
        std::string text;
        if (int err = read_file(path, text)) {
            errno = err;
            return nullptr;
        }
        std::string why;
        std::unique_ptr<FilterConfig> config = parse_filter_config(text, why);
        if (!config) {
            // The reason goes to the session's error state for a caller that wants more than
            // errno can say.
            set_error(ld, LDAP_PARAM_ERROR, std::string(path) + ": " + why);
            errno = why == "out of memory" ? ENOMEM : EINVAL;
            return nullptr;
        }
        auto desc = std::make_shared<LDAPFiltDesc>(LDAPFiltDesc{std::move(*config)});
        UfnSettings& settings = ufn_settings(ld);
        {
            std::lock_guard lk(settings.mu);
            settings.filters = std::shared_ptr<const FilterConfig>(desc, &desc->config);
        }
        errno = 0;
        return desc.get();
    });
    if (!loaded && errno == 0) errno = ENOMEM;  // the wrapper caught a failure
    return loaded;
}

void ldap_ufn_setprefix(LDAP* ld, const char* prefix) noexcept {
    if (!ld) return;
    // On a failure the old prefix stays.
    guarded_void(ld, [&] {
        std::string copy = prefix ? prefix : "";
        UfnSettings& settings = ufn_settings(ld);
        std::lock_guard lk(settings.mu);
        settings.prefix.swap(copy);
    });
}

int ldap_ufn_search_s(LDAP* ld, const char* ufn, char** attrs, int attrsonly,
                      LDAPMessage** res) noexcept {
    if (res) *res = nullptr;
    if (!ld) return LDAP_PARAM_ERROR;
    return guarded_code(ld, [&]() -> int {
        std::shared_ptr<const FilterConfig> loaded;
        std::string prefix;
        {
            UfnSettings& settings = ufn_settings(ld);
            std::lock_guard lk(settings.mu);
            loaded = settings.filters;
            prefix = settings.prefix;
        }
        const FilterConfig& config = loaded ? *loaded : builtin_filter_config();

        std::vector<std::string> components;
        std::string why;
        if (!ufn || !split_ufn(ufn, components, why)) {
            set_error(ld, LDAP_PARAM_ERROR,
                      ufn ? "bad user-friendly name: " + why : "no user-friendly name");
            return LDAP_PARAM_ERROR;
        }
        for (const std::string& c : components) {
            if (c.size() > kMaxFilterValue) {
                set_error(ld, LDAP_PARAM_ERROR,
                          "a name component is longer than " + std::to_string(kMaxFilterValue) +
                              " bytes");
                return LDAP_PARAM_ERROR;
            }
        }

        UfnSearch search(ld, config, attrs, attrsonly);
        Answer answer;
        int rc = search.run(components, answer);
        bool has_prefix = prefix.find_first_not_of(" \t\r\n") != std::string::npos;
        if (rc == LDAP_NO_SUCH_OBJECT && has_prefix) {
            std::vector<std::string> more;
            if (!split_ufn(prefix, more, why)) {
                set_error(ld, LDAP_PARAM_ERROR, "bad user-friendly name prefix: " + why);
                return LDAP_PARAM_ERROR;
            }
            components.insert(components.end(), more.begin(), more.end());
            rc = search.run(components, answer);
        }
        if (rc == LDAP_NO_SUCH_OBJECT) {
            set_error(ld, LDAP_NO_SUCH_OBJECT, "no entry matches the user-friendly name");
            return rc;
        }
        if (rc == LDAP_SUCCESS) {
            if (const LDAPMessage* final = answer.final_message())
                set_result_error(ld, *final);
            else
                set_error(ld, LDAP_SUCCESS);
        }
        // On a failure the session holds that search's error; its entries, if any, go back.
        if (res) *res = answer.release();
        return rc;
    });
}
