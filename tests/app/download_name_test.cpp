// The name the window offers a download under: one plain component whatever
// the page (or the computer that stored the document) suggested.
#include "window/download_name.hpp"

#include <gtest/gtest.h>

using talvenora::window::safe_download_name;

TEST(DownloadName, ReducesTheSuggestionToOneSafeComponent) {
    const struct {
        const char* suggested;
        const char* offered;
    } cases[] = {
        {"blood panel.pdf", "blood panel.pdf"},
        {"Radiografía 3.png", "Radiografía 3.png"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\ana\\scan.tif", "scan.tif"},
        {"folder/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"   ", "download"},
        {"a\nb\tc\x7f.txt", "abc.txt"},
        {"  report.pdf  ", "report.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.offered) << c.suggested;
}
