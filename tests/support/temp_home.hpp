// A private home for one test: HOME and the XDG folders point into a fresh
// temporary folder that is removed afterwards, so tests never touch the
// developer's own files and never see each other's.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace talvenora::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const;     // XDG_DATA_HOME
    std::filesystem::path state_dir() const;    // XDG_STATE_HOME
    std::filesystem::path runtime_dir() const;  // XDG_RUNTIME_DIR
    std::filesystem::path tmp_dir() const;      // TMPDIR

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file as text ("" when missing).
std::string read_file(const std::filesystem::path& path);

}  // namespace talvenora::testing
