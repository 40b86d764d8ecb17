#include "core/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace talvenora::core {
namespace {

// A digest implementation fetched once. Handing OpenSSL a built-in method
// per call makes it look the implementation up again each time, which costs
// more than hashing a short text (a field value's hash is taken per field).
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : fallback;
}

Bytes digest(const EVP_MD* md, std::string_view data) {
    // One context per thread, reset by each use.
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!context.ctx || EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, out.data(), &len) != 1) {
        throw std::runtime_error("digest failed");
    }
    out.resize(len);
    return out;
}

const EVP_MD* sha256_method() {
    static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
    return md;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* d, std::size_t n, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == n) {
        std::uint32_t v = d[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (i + 2 == n) {
        std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text, const char* alphabet, bool pad) {
    std::array<int, 256> map;
    map.fill(-1);
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
    std::size_t len = text.size();
    if (pad) {
        if (len % 4 != 0) return std::nullopt;
        std::size_t padding = 0;
        while (padding < 2 && len > 0 && text[len - 1] == '=') {
            --len;
            ++padding;
        }
    } else if (len % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(len * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        int v = map[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

namespace {

// Random bytes for ids, drawn from the system generator a block at a time:
// one draw per id costs more than the rest of making it. Only ids are cut
// from the block (never a key or a token), and a block is never used on both
// sides of a fork.
void id_random_bytes(std::uint8_t* out, std::size_t n) {
    struct Block {
        std::array<std::uint8_t, 4096> bytes{};
        std::size_t used = 4096;
        pid_t owner = 0;
    };
    thread_local Block block;
    const pid_t pid = ::getpid();
    if (block.owner != pid || block.bytes.size() - block.used < n) {
        if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1)
            throw std::runtime_error("the system random generator failed");
        block.used = 0;
        block.owner = pid;
    }
    std::memcpy(out, block.bytes.data() + block.used, n);
    block.used += n;
}

}  // namespace

namespace {

// 8-4-4-4-12 lower-case hexadecimal, written in one piece.
std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        out[at++] = digits[b[i] >> 4];
        out[at++] = digits[b[i] & 15];
    }
    return out;
}

}  // namespace

std::string new_uuid() {
    std::array<std::uint8_t, 16> b;
    id_random_bytes(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuid_text(b);
}

Bytes sha256(std::string_view data) {
    return digest(sha256_method(), data);
}
std::string sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}
std::string md5_hex(std::string_view data) {
    return to_hex(digest(EVP_md5(), data));
}
std::string short_hash(std::string_view text) {
    return to_hex(sha256(text).data(), 8);
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    return encode(data, size, kStd, true);
}
std::optional<Bytes> base64_decode(std::string_view text) {
    return decode(text, kStd, true);
}
namespace {

// Symbol values of the standard alphabet; 0x100 marks every other byte.
constexpr std::array<std::uint32_t, 256> kStdValues = [] {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) v = 0x100;
    for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = i;
    return t;
}();

std::string invalid_symbol(const char* what, std::string_view text, std::size_t at) {
    return std::string(what) + std::to_string(static_cast<unsigned char>(text[at])) + ", offset " + std::to_string(at) +
           ".";
}

}  // namespace

std::optional<Bytes> base64_decode_strict(std::string_view text, std::string& reason) {
    const std::size_t n = text.size();
    std::size_t data = n;
    while (data > 0 && text[data - 1] == '=') --data;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = data / 4 * 4;
    Bytes out(data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1));
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::uint32_t a = kStdValues[in[i]], b = kStdValues[in[i + 1]], c = kStdValues[in[i + 2]],
                            d = kStdValues[in[i + 3]];
        if ((a | b | c | d) & 0x100) {
            std::size_t at = i;
            while (kStdValues[in[at]] != 0x100) ++at;
            reason = invalid_symbol("Invalid symbol ", text, at);
            return std::nullopt;
        }
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    std::uint32_t tail = 0;
    for (std::size_t i = whole; i < data; ++i) {
        if (kStdValues[in[i]] == 0x100) {
            reason = invalid_symbol("Invalid symbol ", text, i);
            return std::nullopt;
        }
        tail = (tail << 6) | kStdValues[in[i]];
    }
    const std::size_t left = data - whole;
    if (left == 1) {
        reason = "Invalid input length: " + std::to_string(n);
        return std::nullopt;
    }
    if (n - data != (4 - left) % 4) {
        reason = "Invalid padding";
        return std::nullopt;
    }
    if (left == 2) {
        if (tail & 0x0F) {
            reason = invalid_symbol("Invalid last symbol ", text, data - 1);
            return std::nullopt;
        }
        *o++ = static_cast<std::uint8_t>(tail >> 4);
    } else if (left == 3) {
        if (tail & 0x03) {
            reason = invalid_symbol("Invalid last symbol ", text, data - 1);
            return std::nullopt;
        }
        *o++ = static_cast<std::uint8_t>(tail >> 10);
        *o++ = static_cast<std::uint8_t>(tail >> 2);
    }
    return out;
}

std::string base64url_encode(const std::uint8_t* data, std::size_t size) {
    return encode(data, size, kUrl, false);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
    return decode(text, kUrl, false);
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("the system random generator failed");
    }
    return out;
}

std::string shortest_decimal(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string quote_literal(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The control characters U+0080 to U+009F, two bytes in UTF-8.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", next);
                out += buf;
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace talvenora::core
