/*
 * Finds embedded files by exact path and unpacks each on its first request. Unpacked bytes stay in
 * a cache shared by all threads until the process ends, so later requests only look them up.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace talvenora::app {

const EmbeddedAsset* find_asset(std::string_view path) {
    auto table = embedded_assets();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    // The search gives the first path not less than the wanted one, which may be a different file,
    // hence the comparison.
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

const std::string& decompressed(const EmbeddedAsset& asset) {
    // Guards `cache`; an entry once made is never changed, so its reference stays valid.
    static std::mutex mutex;
    static std::map<std::string_view, std::string> cache;
    // Held while unpacking too, so simultaneous first requests for a file unpack it once.
    std::lock_guard lock(mutex);
    auto it = cache.find(asset.path);
    if (it != cache.end()) return it->second;

    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::runtime_error("brotli decoder unavailable");
    std::size_t avail_in = asset.compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(asset.compressed.data());
    BrotliDecoderResult r;
    do {
        std::uint8_t buf[65536];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // The decoder was given all the input at once, so a request for more means truncated data.
    // Nothing is cached on failure.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("damaged embedded asset");
    return cache.emplace(asset.path, std::move(out)).first->second;
}

}  // namespace talvenora::app
