// The naming and classification rules of document files.
#include "documents/file_names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace talvenora::documents {
namespace {

// Checks the rules that turn a document's original name into an extension, a type and a stored
// file name, and the test that a stored name must pass. The functions feed each other: the
// extension goes into the type, and a built name has to satisfy is_safe_stored_filename. The last
// test covers the legacy folder's path and changes XDG_DATA_HOME for the whole process, so it has
// to put the old value back before it ends.
TEST(StoredFilename, SafetyTable) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Device names are matched without regard to case and against the whole part before the dot:
    // con.txt and Lpt1 are refused, while console.txt, LPT10 and COM0.x pass. The length limit
    // lies between 255 and 256.
    const Case cases[] = {
        {"report.pdf", true},
        {"0b5c7e2a-1f3d-4c5e-9a7b-2d4e6f8a0b1c_Informemédicopdf.pdf", true},
        {"0b5c7e2a-1f3d-4c5e-9a7b-2d4e6f8a0b1c_.bin", true},
        {"Informe médico.pdf", true},
        {"ñandú", true},
        {"console.txt", true},
        {"CONNECT", true},
        {"", false},
        {std::string(256, 'a'), false},
        {std::string(255, 'a'), true},
        {"a/b.pdf", false},
        {"a\\b.pdf", false},
        {"a..b", false},
        {"..", false},
        {".", false},
        {"C:file.pdf", false},
        {"name.", false},
        {"name ", false},
        {"...", false},
        {"tab\there", false},
        {"what?.pdf", false},
        {"a|b", false},
        {"quote\"d", false},
        {"star*", false},
        {"con.txt", false},
        {"Lpt1", false},
        {"CONIN$", false},
        {"conout$.log", false},
        {"COM9.x", false},
        {"COM0.x", true},
        {"LPT10", true},
    };
    // The quotes in the message make an empty name or a trailing space visible.
    for (const auto& c : cases) EXPECT_EQ(is_safe_stored_filename(c.name), c.safe) << "\"" << c.name << "\"";
}

TEST(DocumentFile, ExtensionAndType) {
    struct Case {
        const char* original;
        std::optional<std::string> mime;
        const char* extension;
        const char* type;
    };
    // A MIME type can settle the type when the extension does not: scan.xyz with application/pdf
    // is a pdf. It is matched exactly, so IMAGE/PNG and a bare image give other. A name without a
    // dot becomes its own extension in lower case, an extension is cut to ten characters, and one
    // that comes out empty becomes bin.
    const Case cases[] = {
        {"scan.PDF", std::nullopt, "pdf", "pdf"},
        {"photo.JPG", std::nullopt, "jpg", "image"},
        {"photo.jpg ", std::nullopt, "jpg", "image"},
        {"archive.tar.gz", std::nullopt, "gz", "other"},
        {"README", std::string("text/plain"), "readme", "other"},
        {"README", std::string("image/png"), "readme", "image"},
        {"scan.xyz", std::string("application/pdf"), "xyz", "pdf"},
        {"scan.xyz", std::string("IMAGE/PNG"), "xyz", "other"},
        {"scan.xyz", std::string("image"), "xyz", "other"},
        {"name.", std::nullopt, "bin", "other"},
        {"...", std::nullopt, "bin", "other"},
        {"x.abcdefghijkl", std::nullopt, "abcdefghij", "other"},
        {"letter.docx", std::nullopt, "docx", "document"},
        {"sheet.xls", std::nullopt, "xls", "spreadsheet"},
        {"notes.rtf", std::nullopt, "rtf", "text"},
        {"ct.DICOM", std::nullopt, "dicom", "dicom"},
        {"img.heic", std::nullopt, "heic", "image"},
    };
    for (const auto& c : cases) {
        // The type is worked out from the extension just computed, not from the original name, so
        // a wrong extension shows up in both checks.
        const std::string ext = document_file_extension(c.original);
        EXPECT_EQ(ext, c.extension) << c.original;
        EXPECT_EQ(document_file_type(ext, c.mime), c.type) << c.original;
    }
}

TEST(DocumentFile, StoredNameKeepsLettersDigitsDashAndUnderscore) {
    const std::string id = "0b5c7e2a-1f3d-4c5e-9a7b-2d4e6f8a0b1c";
    // The dot is dropped from the name part but its letters stay, so pdf appears twice: once
    // inside the name and once as the extension.
    EXPECT_EQ(stored_document_filename(id, "Informe médico.pdf"), id + "_Informemédicopdf.pdf");
    // Nothing of the name survives, yet the underscore after the id stays.
    EXPECT_EQ(stored_document_filename(id, "..."), id + "_.bin");
    EXPECT_EQ(stored_document_filename(id, "x-ray_2 (final)!.png"), id + "_x-ray_2finalpng.png");
    EXPECT_EQ(stored_document_filename(id, "報告書.txt"), id + "_報告書txt.txt");
    EXPECT_EQ(stored_document_filename(id, "Ⅻ²½.txt"), id + "_Ⅻ²½txt.txt");
    EXPECT_EQ(stored_document_filename(id, "हिंदी.txt"), id + "_हिंदीtxt.txt");  // vowel signs are letters
    // At most 50 characters (not bytes) of the name.
    std::string long_name;
    // Each é takes two bytes in UTF-8, so a limit counted in bytes would keep 25 of them instead
    // of 50.
    for (int i = 0; i < 60; ++i) long_name += "é";
    const std::string stored = stored_document_filename(id, long_name + ".pdf");
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "é";
    // The cut at 50 also drops the letters pdf from the name part; the extension still comes from
    // the full original name.
    EXPECT_EQ(stored, id + "_" + fifty + ".pdf");
    EXPECT_TRUE(is_safe_stored_filename(stored));
}

}  // namespace
}  // namespace talvenora::documents

namespace talvenora::documents {
namespace {

TEST(DocumentFile, LegacyFolderIsInTheApplicationDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string saved = old ? old : "";
    const auto root = std::filesystem::temp_directory_path() / "talvenora-docs-dir-test";
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    EXPECT_EQ(documents_dir(), root / "com.quill-fen.talvenora" / "documents");
    // Asking for the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(documents_dir()));
    // A variable that was unset is removed again, since setting it to an empty text would not be
    // the same state.
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace talvenora::documents
