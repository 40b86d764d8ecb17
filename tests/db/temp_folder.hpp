// A fresh temporary folder per test, removed afterwards.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace talvenora::db::testing {

// Creates a uniquely named directory when constructed and deletes it with its contents when
// destroyed, so one object owns one directory.
class TempFolder {
public:
    TempFolder() {
        std::string templ = (std::filesystem::temp_directory_path() / "talvenora-db-test-XXXXXX").string();
        // mkdtemp replaces the six X characters inside templ itself, so the buffer must be
        // writable.
        char* made = ::mkdtemp(templ.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempFolder() {
        // With ec given, a failed removal is reported there instead of being thrown from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace talvenora::db::testing
