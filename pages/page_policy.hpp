#pragma once

// The pages' Content-Security-Policy, made at compile time from the pages' own text: a
// script or style block is allowed by the SHA-256 of exactly its content, so a change
// to a page changes its policy with it, and nothing inline that is not the page's own
// can run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pages {

// FIPS 180-4, for text known at compile time.
constexpr std::array<std::uint8_t, 32> sha256(std::string_view text) {
    constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    auto rotate = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The message, a 1 bit, zeros, and its length in bits: whole 64-byte blocks.
    const std::size_t length = text.size();
    const std::size_t padded = (length + 8) / 64 * 64 + 64;
    auto byteAt = [&](std::size_t i) -> std::uint8_t {
        if (i < length) return static_cast<std::uint8_t>(text[i]);
        if (i == length) return 0x80;
        if (i >= padded - 8)
            return static_cast<std::uint8_t>((length * 8) >> (8 * (padded - 1 - i)));
        return 0;
    };
    for (std::size_t block = 0; block < padded; block += 64) {
        std::uint32_t w[64] = {};
        for (int t = 0; t < 16; ++t)
            for (int b = 0; b < 4; ++b)
                w[t] = (w[t] << 8) | byteAt(block + 4 * t + b);
        for (int t = 16; t < 64; ++t) {
            std::uint32_t s0 = rotate(w[t - 15], 7) ^ rotate(w[t - 15], 18) ^ (w[t - 15] >> 3);
            std::uint32_t s1 = rotate(w[t - 2], 17) ^ rotate(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int t = 0; t < 64; ++t) {
            std::uint32_t t1 = hh + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) +
                               ((e & f) ^ (~e & g)) + k[t] + w[t];
            std::uint32_t t2 =
                (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

// A policy's text, built at compile time into a fixed buffer.
struct PolicyText {
    char text[640] = {};
    std::size_t size = 0;
    constexpr PolicyText& operator+=(std::string_view part) {
        for (char c : part)
            text[size++] = c; // past the buffer: not a constant expression, so no build
        return *this;
    }
    constexpr std::string_view view() const { return {text, size}; }
};

// "'sha256-<base64>'", as a source expression allows the block with that content.
constexpr PolicyText hashSource(std::string_view content) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto digest = sha256(content);
    PolicyText source;
    source += "'sha256-";
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        std::uint32_t group = digest[i] << 16;
        if (i + 1 < digest.size()) group |= digest[i + 1] << 8;
        if (i + 2 < digest.size()) group |= digest[i + 2];
        std::size_t bytes = digest.size() - i < 3 ? digest.size() - i : 3;
        for (std::size_t j = 0; j < 4; ++j)
            source += j <= bytes ? alphabet.substr((group >> (18 - 6 * j)) & 63, 1) : "=";
    }
    source += "'";
    return source;
}

// The content of the one element `tag` in `page`: what lies between "<tag>" and
// "</tag>". Exactly one such element, or no build.
constexpr std::string_view elementContent(std::string_view page, std::string_view tag) {
    PolicyText open, close;
    ((open += "<") += tag) += ">";
    ((close += "</") += tag) += ">";
    std::size_t start = page.find(open.view());
    std::size_t end = page.find(close.view());
    if (start == std::string_view::npos || end == std::string_view::npos ||
        page.find(open.view(), start + 1) != std::string_view::npos)
        throw "the page must hold exactly one such element";
    start += open.size;
    return page.substr(start, end - start);
}

// Nothing but what is named: the page's own style block, its own script block if it has
// one, its own origin for fetch, an icon given as data; no framing by anyone, no base
// element, no form.
constexpr PolicyText pagePolicy(std::string_view style, std::string_view script = {}) {
    PolicyText policy;
    policy += "default-src 'none'; style-src ";
    policy += hashSource(style).view();
    if (!script.empty()) {
        policy += "; script-src ";
        policy += hashSource(script).view();
        policy += "; connect-src 'self'";
    }
    policy += "; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return policy;
}

} // namespace pages
