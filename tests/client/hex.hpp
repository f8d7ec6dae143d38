// Hex texts for the tables of expected encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    return hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

inline std::vector<uint8_t> unhex(std::string_view text) {
    std::vector<uint8_t> out;
    // Takes two digits at a time and drops an odd last one, so "0a1" gives the single byte 0x0a.
    // With i + 1 on the left, an empty text cannot wrap the bound below zero.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
