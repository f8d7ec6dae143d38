#include "features/stream.hpp"

#include "session/session.hpp"
#include "wire/protocol.hpp"

namespace ldapc {

int stream_answer(LDAP* ld, int msgid, const Deadline& deadline, LDAP_DELIVER_PROC deliver,
                  void* context, LDAPMessage** final) {
    Awaited what;
    what.all = kReceived;
    what.expected = expected_type(ld, msgid);
    for (;;) {
        LDAPMessage* batch = nullptr;
        LDAPMessage* last = nullptr;
        if (int code = await_answer(ld, msgid, what, deadline, &batch, &last)) return code;
        // The final result, when it came, ends the batch.
        LDAPMessage* result = nullptr;
        if (last->is_result()) {
            result = last;
            if (final) {
                // The entries that came with the final result travel with it: the caller
                // converts them after the call, which saves it a turn of its own lock.
                result = batch;
                batch = nullptr;
            } else if (batch != last) {
                LDAPMessage* before_last = batch;
                while (before_last->next != last) before_last = before_last->next;
                before_last->next = nullptr;
            } else {
                batch = nullptr;
            }
        }
        if (batch) {
            int rc = deliver(context, batch);
            if (rc != 0) {
                if (!result) abandon_if_outstanding(ld, msgid);
                free_chain(result);
                set_error(ld, rc);
                return rc;
            }
        }
        if (result) {
            set_result_error(ld, *last);
            int code = last->code;
            if (final)
                *final = result;
            else
                free_chain(result);
            return code;
        }
    }
}

}  // namespace ldapc
