/*
 * Checks the LDAP wire format in both directions without a server. The request tests fill one
 * ber::Encoder per operation and compare its bytes with hand-written hex, in which each literal is
 * roughly one BER element. The response tests go the other way: hex passes through decode() into
 * decode_message, and the fields of the resulting message are inspected. Both directions also
 * cover refusal, which is false with a reason when encoding and a null pointer when decoding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex.hpp"
#include "wire/protocol.hpp"

using namespace ldapc;

namespace {

// Decodes hex bytes as one received message, in a chunk of its own.
MessagePtr decode(std::string_view text) {
    std::vector<uint8_t> bytes = unhex(text);
    // One byte larger than the message; decode_message is given the message's own length, so the
    // spare byte is not input.
    auto chunk = std::make_shared<Chunk>(bytes.size() + 1);
    std::memcpy(chunk->data(), bytes.data(), bytes.size());
    return decode_message(chunk, chunk->data(), bytes.size());
}

}  // namespace

TEST(Requests, Encodings) {
    std::string why;
    ber::Encoder bind, search, del, modrdn, compare, abandon, unbind;
    ASSERT_TRUE(encode_bind(bind, 3, "cn=a", "pw", LDAP_AUTH_SIMPLE, why));
    const std::string_view attrs[] = {"cn", "mail"};
    SearchArgs args;
    args.base = "dc=x";
    args.scope = LDAP_SCOPE_SUBTREE;
    args.deref = LDAP_DEREF_ALWAYS;
    args.sizelimit = 10;
    args.timelimit = 300;
    args.attrsonly = true;
    args.attrs = attrs;
    ASSERT_TRUE(encode_search(search, args, "(cn=b)", why));
    encode_delete(del, "cn=a");
    encode_modrdn(modrdn, "cn=a,dc=x", "cn=b", true);
    encode_compare(compare, "cn=a", "sn", "v");
    encode_abandon(abandon, 7);
    encode_unbind(unbind);

    EXPECT_EQ(hex(bind.bytes()), "600d020103" "0404636e3d61" "80027077");
    // The size limit 10 fits one byte (02010a), while the time limit 300 is 0x012c and needs two
    // (0202012c).
    EXPECT_EQ(hex(search.bytes()),
              "632b" "040464633d78" "0a0102" "0a0103" "02010a" "0202012c" "0101ff"
              "a307" "0402636e" "040162" "300a" "0402636e" "04046d61696c");
    EXPECT_EQ(hex(del.bytes()), "4a04636e3d61");
    EXPECT_EQ(hex(modrdn.bytes()), "6c14" "0409636e3d612c64633d78" "0404636e3d62" "0101ff");
    EXPECT_EQ(hex(compare.bytes()), "6e0f" "0404636e3d61" "3007" "0402736e" "040176");
    // The message id is the direct content of the operation's tag: 50 01 07, with no INTEGER
    // element inside.
    EXPECT_EQ(hex(abandon.bytes()), "500107");
    EXPECT_EQ(hex(unbind.bytes()), "4200");
    // The envelope adds the id around finished operation bytes: 3 for the id and 6 for the delete
    // make the length 09.
    EXPECT_EQ(hex(encode_message(5, del)), "30090201054a04636e3d61");
}

TEST(Requests, ModificationsCarryEveryByte) {
    std::string why;
    const char value[] = {'a', '\0', '\xff'};
    // The length is explicit because a view built from the bare pointer would end at the NUL,
    // after one byte.
    const std::string_view values[] = {std::string_view(value, 3)};
    const Modification mods[] = {
        {LDAP_MOD_REPLACE, "jpegPhoto", values},
        {LDAP_MOD_DELETE, "description", {}},  // no values: whole attribute
    };

    ber::Encoder modify;
    ASSERT_TRUE(encode_modify(modify, "cn=a", mods, why));
    EXPECT_EQ(hex(modify.bytes()),
              "6637" "0404636e3d61" "302f"
              "3017" "0a0102" "3012" "04096a70656750686f746f" "3105" "040361" "00ff"
              "3014" "0a0101" "300f" "040b6465736372697074696f6e" "3100");

    const Modification attrs[] = {{LDAP_MOD_ADD, "jpegPhoto", values}};
    ber::Encoder added;
    ASSERT_TRUE(encode_add(added, "cn=a", attrs, why));
    // An add carries no operation code per attribute, so the 0a element and the sequence around it
    // seen in the modify are absent.
    EXPECT_EQ(hex(added.bytes()),
              "681c" "0404636e3d61" "3014" "3012" "04096a70656750686f746f" "3105" "0403" "6100ff");

    const Modification bad[] = {{LDAP_MOD_ADD, "", values}};
    ber::Encoder refused;
    EXPECT_FALSE(encode_add(refused, "cn=a", bad, why));
    EXPECT_FALSE(why.empty());
}

TEST(Requests, RefusedArguments) {
    std::string why;
    ber::Encoder e;
    EXPECT_FALSE(encode_bind(e, 3, "cn=a", "pw", LDAP_AUTH_KRBV41, why));
    SearchArgs args;
    args.scope = 3;
    EXPECT_FALSE(encode_search(e, args, "(cn=a)", why));
    // The scope is valid again, so the unclosed filter is the only reason left to refuse.
    args.scope = 0;
    EXPECT_FALSE(encode_search(e, args, "(cn=a", why));
    // All three refused calls shared this encoder, so a partial request left by one of them would
    // show here.
    EXPECT_EQ(e.size(), 0u);
}

TEST(Responses, ResultsEntriesAndReferences) {
    // Bind response, code 49, with a text.
    MessagePtr bind = decode("300f" "020101" "610a" "0a0131" "0400" "0403626164");
    // Stops the test on a refused message, since the checks below dereference the pointer.
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->msgid, 1);
    EXPECT_EQ(bind->type, LDAP_RES_BIND);
    EXPECT_EQ(bind->code, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(bind->error, "bad");
    EXPECT_TRUE(bind->matched.empty());

    // Search done with a referral list.
    MessagePtr done = decode("301c" "020102" "6517" "0a010a" "0400" "0400" "a30e" "040c6c6461703a2f2f682f633d78");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, LDAP_REFERRAL);
    ASSERT_EQ(done->referrals.size(), 1u);
    EXPECT_EQ(done->referrals[0], "ldap://h/c=x");

    // An entry with one attribute of two values, one of them holding a NUL.
    MessagePtr entry = decode("301c" "020103" "6417" "0404636e3d61" "300f" "300d" "0402636e" "3107" "040161" "04020062");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(entry->dn, "cn=a");
    EXPECT_FALSE(entry->is_result());

    MessagePtr ref = decode("3010" "020104" "730b" "04096c6461703a2f2f682f");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->type, LDAP_RES_SEARCH_REFERENCE);
    // A reference's URLs sit directly under tag 73, without the a3 wrapper of a result, yet end up
    // in the same referrals field.
    EXPECT_EQ(ref->referrals.at(0), "ldap://h/");
}

TEST(Responses, MalformedMessagesAreRefused) {
    // The id ff is one byte of two's complement, so -1. In the truncated attribute the enclosing
    // lengths agree, and only the innermost 04 lacks its length.
    const char* cases[] = {
        "3003020101",                                    // no protocolOp
        "3008" "020101" "6103" "0a0100",                 // result cut short
        "300c" "020101" "6107" "0a0100" "0400" "04",     // text without length
        "3012" "020103" "640d" "0404636e3d61" "3005" "3003" "0402636e",  // attribute without values
        "3010" "020103" "640b" "0404636e3d61" "3003" "3001" "04",        // truncated attribute
        "3006" "0201ff" "610100",                        // negative message id
        "3003020101" "00",                               // bytes after the message
    };
    for (const char* c : cases) EXPECT_FALSE(decode(c)) << c;
}
