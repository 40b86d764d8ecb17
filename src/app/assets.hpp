// The interface's built files, carried inside the executable Brotli-compressed.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace talvenora::app {

struct EmbeddedAsset {
    std::string_view path;        // absolute, "/index.html", "/assets/index-abc.js"
    std::string_view compressed;  // Brotli bytes
    std::string_view mime;
};

// The generated table (assets_generated.cpp), sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// Exact lookup; nullptr when the table has no such path.
const EmbeddedAsset* find_asset(std::string_view path);

// The decompressed bytes of an asset (cached after the first request).
const std::string& decompressed(const EmbeddedAsset& asset);

}  // namespace talvenora::app
