/*
 * Turns minisign key and signature texts into bytes and checks a package file against them with
 * libsodium. Either text may come plain or wrapped in base64, so it is unwrapped and checked for
 * shape before its fixed-size fields are used. The key from parse_public_key goes into
 * verify_file, which compares key ids, then checks the file's signature and last the one over the
 * trusted comment. That comment is returned only after both signatures hold.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/text.hpp"

namespace talvenora::updater {

namespace {

// Blank lines inside the text are kept, because callers find fields by line position; only those
// at the end are dropped. "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

void ensure_sodium() {
    // sodium_init answers 1 when the library is already set up, so repeated calls are fine and
    // only a negative result is a failure.
    if (sodium_init() < 0) throw SignatureRefused("The signature checker could not start.");
}

// The text itself when it is already a minisign file, else its base64 decoding.
std::string unwrap(std::string_view text, const char* what) {
    std::string t = trim(text);
    if (t.rfind("untrusted comment:", 0) == 0) return t;
    auto decoded = core::base64_decode(t);
    if (!decoded) throw SignatureRefused(std::string("The update ") + what + " is not readable.");
    return std::string(decoded->begin(), decoded->end());
}

}  // namespace

MinisignKey parse_public_key(std::string_view text) {
    std::string t = trim(text);
    std::string key_line;
    if (t.rfind("untrusted comment:", 0) == 0 || t.find('\n') != std::string::npos) {
        auto lines = lines_of(t);
        if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0)
            throw SignatureRefused("The update key is not a minisign public key.");
        key_line = lines[1];
    } else {
        auto decoded = core::base64_decode(t);
        if (!decoded) throw SignatureRefused("The update key is not a minisign public key.");
        // 2 algorithm bytes, 8 of key id and 32 of key make 42, so this is the key line alone. Any
        // other size is taken as the base64 of a whole key file, and the decoded text goes through
        // this function again.
        if (decoded->size() == 42) {
            key_line = t;
        } else {
            return parse_public_key(std::string(decoded->begin(), decoded->end()));
        }
    }
    auto raw = core::base64_decode(trim(key_line));
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        throw SignatureRefused("The update key is not a minisign Ed25519 public key.");
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::string verify_file(const std::filesystem::path& file, std::string_view signature, const MinisignKey& key) {
    ensure_sodium();
    auto lines = lines_of(unwrap(signature, "signature"));
    if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind("trusted comment: ", 0) != 0)
        throw SignatureRefused("The update signature is not a minisign signature.");
    auto sig = core::base64_decode(trim(lines[1]));
    auto global = core::base64_decode(trim(lines[3]));
    // 74 is 2 algorithm bytes, 8 of key id and a 64-byte Ed25519 signature. The sizes must hold
    // before the fixed offsets below are read.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        throw SignatureRefused("The update signature is not a minisign signature.");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) throw SignatureRefused("The update signature uses an unknown algorithm.");
    // The id only tells which key was meant and gives a clearer refusal; the proof is the
    // signature check below.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        throw SignatureRefused("The update was signed with another key.");
    const std::uint8_t* file_sig = sig->data() + 10;

    std::ifstream in(file, std::ios::binary);
    if (!in) throw SignatureRefused("The downloaded update cannot be read.");
    bool good = false;
    if (prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buf(1 << 16);
        // The last read usually comes up short and sets the fail state, yet gcount still tells how
        // many bytes arrived: a file of 70000 bytes comes as 65536 and then 4464.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto n = in.gcount();
            if (n > 0)
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                          static_cast<unsigned long long>(n));
        }
        if (in.bad()) throw SignatureRefused("The downloaded update cannot be read.");
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        good = crypto_sign_verify_detached(file_sig, digest, sizeof digest, key.key.data()) == 0;
    } else {
        // This form signs the file's own bytes, so the whole package has to be in memory at once.
        std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw SignatureRefused("The downloaded update cannot be read.");
        good = crypto_sign_verify_detached(file_sig, reinterpret_cast<const unsigned char*>(whole.data()), whole.size(),
                                           key.key.data()) == 0;
    }
    if (!good) throw SignatureRefused("The downloaded update does not match its signature.");

    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so that text is rebuilt here byte for byte.
    std::string trusted = lines[2].substr(std::strlen("trusted comment: "));
    std::vector<std::uint8_t> signed_text(file_sig, file_sig + crypto_sign_BYTES);
    signed_text.insert(signed_text.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_text.data(), signed_text.size(), key.key.data()) != 0)
        throw SignatureRefused("The update signature's trusted comment was changed.");
    return trusted;
}

}  // namespace talvenora::updater
