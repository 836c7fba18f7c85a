// Floor 2, base/ (includes nothing of ours).
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), header-only and free of the
// rest of the core, so that the image-processing module carries the same code without linking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters of the text for bufLen bytes (the padding included, no NUL).
constexpr std::size_t base64_length(std::size_t bufLen) { return (bufLen + 2) / 3 * 4; }

inline std::string base64_encode(const unsigned char* buf, unsigned int bufLen) {
    std::string out;
    if (!buf || bufLen == 0) return out;
    out.reserve(base64_length(bufLen));
    unsigned int i = 0;
    for (; i + 3 <= bufLen; i += 3) {
        const uint32_t v = (uint32_t(buf[i]) << 16) | (uint32_t(buf[i + 1]) << 8) | buf[i + 2];
        out.push_back(base64_chars[(v >> 18) & 63]);
        out.push_back(base64_chars[(v >> 12) & 63]);
        out.push_back(base64_chars[(v >> 6) & 63]);
        out.push_back(base64_chars[v & 63]);
    }
    const unsigned int rest = bufLen - i;
    if (rest) {
        uint32_t v = uint32_t(buf[i]) << 16;
        if (rest == 2) v |= uint32_t(buf[i + 1]) << 8;
        out.push_back(base64_chars[(v >> 18) & 63]);
        out.push_back(base64_chars[(v >> 12) & 63]);
        out.push_back(rest == 2 ? base64_chars[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

inline std::string base64_encode(const std::vector<uint8_t>& v) {
    return base64_encode(v.data(), static_cast<unsigned int>(v.size()));
}

// The bytes of a padded text as base64_encode writes it; nothing for a text that is not one (a
// length that is no multiple of four, a character outside the alphabet, padding before the end).
inline std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = k >= 4 - pad ? 0 : value(text[i + k]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return out;
}
