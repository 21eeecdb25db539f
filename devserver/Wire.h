// The wire rules the centre's server shares with the client: form encoding, request time, signature,
// password.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace devserver {

// One "name=value" piece of a form body; hasValue is false for a piece that carried no "=".
struct FormField {
    std::string name;
    std::string value;
    bool hasValue = true;

    bool operator==(const FormField &) const = default;
};

// Encodes text the way the client does: A-Z a-z 0-9 * - . _ stay, space becomes "+", every other byte %XX.
std::string formEncode(const std::string &text);

// Reverses any form encoding ("+" and %xx in either case); a broken escape is kept as it stands.
std::string formDecode(const std::string &text);

// Splits a form body at "&" and decodes each name and value, keeping the order of the body.
std::vector<FormField> parseForm(const std::string &body);

// Joins fields into a body encoded as the client does.
std::string buildForm(const std::vector<FormField> &fields);

// Empty when the body keeps to the client's encoding, else a short description of the first fault.
std::string encodingFault(const std::string &body);

// The request time T: local wall-clock seconds read as UTC, minus 28800.
std::int64_t requestTime(std::time_t now);

// Base64 with a CRLF after every 76 output characters, also after a last line that is exactly full.
std::string base64Lines(const std::string &bytes);

// The login's password form: B(B(password) + B(key)).
std::string encodePassword(const std::string &password, const std::string &key);

// The signature text: key#loginId#password#name#...#<t>key, over the caller's fields sorted as whole
// "name=value" lines without regard to case; fields without "=" or with an empty name add nothing.
std::string signatureText(const std::string &key, const std::string &loginId, const std::string &password,
                          std::vector<FormField> callerFields, const std::string &t);

// MD5 of the signature text as 32 uppercase hex digits; each non-ASCII character counts as one "?".
std::string signatureOf(const std::string &text);

} // namespace devserver
