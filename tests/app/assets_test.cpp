// The embedded interface: every file the entry document or a script chunk
// names is in the table, and each is served with the type its extension needs.
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/temp_home.hpp"

using namespace talvenora::app;

// Scans the decompressed text of each embedded page and script, so a chunk left out of the table
// shows up as a named missing path.
TEST(EmbeddedAssets, EveryReferencedFileIsInTheTable) {
    ASSERT_NE(find_asset("/index.html"), nullptr);
    // The capture may be empty, so an attribute such as src="" is caught too and fails the
    // leading-slash check instead of being skipped.
    const std::regex document_ref(R"re((?:src|href)="([^"]*)")re");
    const std::regex chunk_list_ref(R"re("(assets/[^"]+)")re");        // the lazily loaded chunks' list
    const std::regex relative_ref(R"re("\./([^"]+\.(?:js|css))")re");  // imports between chunks
    int references = 0;
    // Counts before it checks, so the total at the end tells whether the patterns matched anything
    // at all.
    auto expect_in_table = [&](const std::string& path, std::string_view from) {
        ++references;
        EXPECT_NE(find_asset(path), nullptr) << from << " names " << path;
    };
    for (const auto& asset : embedded_assets()) {
        std::string_view path = asset.path;
        // The regex iterators below point into this string, so it has to stay alive through the
        // loops; a const reference also keeps a returned temporary alive.
        const std::string& text = decompressed(asset);
        if (path.ends_with(".html")) {
            for (std::sregex_iterator it(text.begin(), text.end(), document_ref), end; it != end; ++it) {
                std::string ref = (*it)[1];
                ASSERT_TRUE(ref.starts_with("/")) << path << " names a file outside the table: " << ref;
                expect_in_table(ref, path);
            }
        } else if (path.ends_with(".js")) {
            // The chunk list writes its paths without a leading slash: "assets/a.js" is looked up
            // as "/assets/a.js".
            for (std::sregex_iterator it(text.begin(), text.end(), chunk_list_ref), end; it != end; ++it)
                expect_in_table("/" + (*it)[1].str(), path);
            // A "./" import is relative to the importing script: for "/assets/index.js" the last
            // slash is at 7, so the folder is "/assets/" and "./x.js" becomes "/assets/x.js".
            auto folder = std::string(path.substr(0, path.rfind('/') + 1));
            for (std::sregex_iterator it(text.begin(), text.end(), relative_ref), end; it != end; ++it)
                expect_in_table(folder + (*it)[1].str(), path);
        }
    }
    EXPECT_GT(references, 3) << "the entry document names its script, preloads and style sheet";
}

// Only the start of each type is compared, so a parameter such as a charset may follow it.
TEST(EmbeddedAssets, TypesFollowTheExtension) {
    int scripts = 0, sheets = 0;
    for (const auto& asset : embedded_assets()) {
        std::string_view path = asset.path;
        if (path.ends_with(".html")) {
            EXPECT_TRUE(asset.mime.starts_with("text/html")) << path;
        }
        if (path.ends_with(".js")) {
            ++scripts;
            EXPECT_TRUE(asset.mime.starts_with("text/javascript")) << path << " " << asset.mime;
        }
        if (path.ends_with(".css")) {
            ++sheets;
            EXPECT_TRUE(asset.mime.starts_with("text/css")) << path;
        }
    }
    // Without these two checks a table holding no script or no style sheet would pass with nothing
    // tested.
    EXPECT_GT(scripts, 0);
    EXPECT_GT(sheets, 0);
}

TEST(EmbedTool, AnOutputThatCannotBeWrittenFailsTheBuild) {
    talvenora::testing::TempHome home;
    auto dist = home.root() / "dist";
    std::filesystem::create_directories(dist / "assets");
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the tool reads it.
    std::ofstream(dist / "index.html") << "<!doctype html><div id=\"root\"></div>";
    std::ofstream(dist / "assets" / "index-abc.js") << "console.log(1)";
    auto run = [&](const std::filesystem::path& out) {
        std::string command =
            std::string("'") + EMBED_ASSETS_BIN + "' '" + dist.string() + "' '" + out.string() + "' 2>/dev/null";
        // The result is a wait status rather than a plain exit code, so the checks only tell zero
        // from non-zero.
        return std::system(command.c_str());
    };
    auto good = home.root() / "table.cpp";
    EXPECT_EQ(run(good), 0);
    std::string table = talvenora::testing::read_file(good);
    EXPECT_NE(table.find("\"/assets/index-abc.js\""), std::string::npos) << table.substr(0, 300);
    EXPECT_NE(table.find("\"/index.html\""), std::string::npos);
    // The folder is never created, so the output file cannot be opened there.
    EXPECT_NE(run(home.root() / "missing-folder" / "table.cpp"), 0) << "a table that was not written is a failed build";
}
