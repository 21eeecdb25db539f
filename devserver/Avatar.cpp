// Builds the agent pictures as PNG files, compressed with the zlib inside Qt Core.
#include "devserver/Avatar.h"

#include <QByteArray>
#include <array>
#include <cstdint>

namespace devserver {

namespace {

std::uint32_t crc32(const std::string &bytes) {
    // The table is built on the first call and reused; each entry is the remainder of one byte
    // value after eight shift steps.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void putBigEndian(std::string &out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data, hence the joined string. type must have four characters.
void chunk(std::string &png, const char *type, const std::string &data) {
    putBigEndian(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    png += typed;
    putBigEndian(png, crc32(typed));
}

} // namespace

std::string avatarPng(std::size_t index) {
    constexpr int size = 64;
    static const std::array<std::array<unsigned char, 3>, 4> backgrounds = {
        {{{66, 133, 244}}, {{234, 67, 53}}, {{52, 168, 83}}, {{251, 140, 0}}}};
    // The remainder keeps every index valid: index 5 picks entry 1, the red one.
    const auto &bg = backgrounds[index % backgrounds.size()];

    std::string raw;
    // Each row is one filter byte plus 64 * 3 colour bytes, 193 in all, so 12352 for the picture.
    raw.reserve(size * (size * 3 + 1));
    for (int y = 0; y < size; ++y) {
        raw += '\0'; // filter type "none"
        for (int x = 0; x < size; ++x) {
            // The head is a circle of radius 12 around (32, 24). The body's centre (32, 68) lies
            // below the last row, so only its upper part shows, from y = 42 down.
            const int hx = x - 32, hy = y - 24, bx = x - 32, by = y - 68;
            const bool head = hx * hx + hy * hy <= 12 * 12;
            const bool body = bx * bx + by * by <= 26 * 26;
            const bool figure = head || body;
            raw += static_cast<char>(figure ? 245 : bg[0]);
            raw += static_cast<char>(figure ? 245 : bg[1]);
            raw += static_cast<char>(figure ? 245 : bg[2]);
        }
    }

    std::string header;
    putBigEndian(header, size);
    putBigEndian(header, size);
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace

    // qCompress gives a zlib stream behind a 4-byte length prefix.
    const QByteArray zlib = qCompress(QByteArray(raw.data(), static_cast<qsizetype>(raw.size()))).mid(4);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib.toStdString());
    // The end chunk has no data: its length is 0 and its checksum covers the type alone.
    chunk(png, "IEND", {});
    return png;
}

} // namespace devserver
