/*
 * Copies a SASL bind's arguments out of memory owned by Python objects, then runs the bind from
 * those copies on the pump's thread and leaves the outcome in the job's slot.
 */
#include "aio/jobs.hpp"

#include "operations/arguments.hpp"

namespace ldapmodule {

void OwnedControls::assign(LDAPControls controls) {
    // Room for an OID and a value per control: 3 controls reserve 6 buffers, so adding them never
    // reallocates.
    bytes.reserve(controls.size() * 2);
    auto copy = [this](std::string_view text) {
        ldapc::SecretBytes& kept = bytes.emplace_back();
        kept.append(text.data(), text.size());
        return std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size());
    };
    for (const LDAPControl& control : controls) {
        LDAPControl view;
        view.critical = control.critical;
        view.oid = copy(control.oid);
        if (control.value) view.value = copy(*control.value);
        views.push_back(view);
    }
}

SaslBindJob::SaslBindJob(const SaslBindArgs& args) : options(args.options) {
    controls.assign(args.options.controls);
    // The copied options still refer to the caller's controls; they are pointed at the job's own
    // copies instead.
    options.controls = controls.get();
    response = args.control.response != 0;
    wants_answer = args.control.finishes();
    mechanism.assign(args.mechanism.text, args.mechanism.size);
    user.assign(args.user.text, args.user.size);
    authzid.assign(args.authzid.text, args.authzid.size);
    realm.assign(args.realm.text, args.realm.size);
    if (args.password.data) {
        password.emplace();
        password->reserve(static_cast<size_t>(args.password.size) + 1);
        password->append(args.password.data, static_cast<size_t>(args.password.size));
        password->append("", 1);
    }
}

void SaslBindJob::run(LDAP* ld, JobSlot& slot) {
    const char* secret = password ? reinterpret_cast<const char*>(password->data()) : nullptr;
    if (wants_answer) options.response = &slot.answer;
    slot.code = ldap_sasl_bind_s(ld, mechanism.get(), user.get(), secret, authzid.get(),
                                 realm.get(), &options);
    // The library's error state belongs to the thread, so it has to be copied here, before the
    // loop's thread reads the slot.
    if (slot.code) slot.error = ldap_get_thread_error(ld);
    // The password goes at once, not with the last reference to the job.
    password.reset();
}

}  // namespace ldapmodule
