// Any bytes as one message to describe for the protocol trace, and as a filter element: the
// describer reads only what it is given and always answers with a bounded line.
#include <cstdint>
#include <span>
#include <string>

#include "wire/describe.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    std::string line = ldapc::describe_message(bytes);
    CHECK(!line.empty() && line.size() <= 2003);
    std::string filter = ldapc::describe_filter(bytes);
    CHECK(!filter.empty());
    size_t half = size / 2;
    line = ldapc::describe_parts(1, bytes.first(half), bytes.subspan(half));
    CHECK(line.size() <= 2003);
    return 0;
}
