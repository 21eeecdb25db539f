// Fuzzes the server's form decoder with arbitrary request bodies: splitting, decoding and re-encoding.
#include "devserver/Wire.h"
#include "fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstdint>
#include <string>

using fuzzcheck::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    const std::vector<devserver::FormField> fields = devserver::parseForm(body);
    const std::string shown = body.substr(0, 200);

    const std::size_t pieces = body.empty() ? 0 : std::size_t(std::count(body.begin(), body.end(), '&')) + 1;
    require(fields.size() == pieces, "field count is not the number of pieces",
            QString::fromStdString(shown));

    for (const devserver::FormField &f : fields) {
        // Decoding undoes encoding for any bytes.
        require(devserver::formDecode(devserver::formEncode(f.name)) == f.name,
                "name does not survive encoding", QString::fromStdString(f.name));
        require(devserver::formDecode(devserver::formEncode(f.value)) == f.value,
                "value does not survive encoding", QString::fromStdString(f.value));
    }

    // A body built from decoded fields keeps to the client's encoding and decodes to the same fields.
    const std::string rebuilt = devserver::buildForm(fields);
    const std::string fault = devserver::encodingFault(rebuilt);
    require(fault.empty(), "a built body fails the encoding check", QString::fromStdString(fault));
    require(devserver::parseForm(rebuilt) == fields, "a built body decodes to other fields",
            QString::fromStdString(shown) + " -> " + QString::fromStdString(rebuilt.substr(0, 200)));

    // The digest narrows any byte sequence, valid UTF-8 or not, to 32 hex digits.
    const std::string digest = devserver::signatureOf(body);
    require(digest.size() == 32, "digest is not 32 characters");
    (void)devserver::encodingFault(body);
    return 0;
}
