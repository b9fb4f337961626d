// Submit bodies: DecodeCodeSubmission on arbitrary bytes, and EncodeJSON of whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavrel::fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrel::models;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto decoded = DecodeCodeSubmission(body);
    if (!decoded) {
        return 0;
    }
    const std::string encoded = EncodeJSON(decoded.value());
    // What the service writes must read back, and writing that again must change nothing:
    // the result endpoint serves exactly this text to clients that may post it again.
    auto again = DecodeCodeSubmission(encoded);
    if (!again) {
        std::abort();
    }
    if (EncodeJSON(again.value()) != encoded) {
        std::abort();
    }
    return 0;
}
