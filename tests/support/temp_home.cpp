#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvenora::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "talvenora-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const std::pair<const char*, fs::path> vars[] = {
        {"HOME", root_ / "home"},           {"XDG_DATA_HOME", data_dir()},
        {"XDG_STATE_HOME", state_dir()},    {"XDG_CONFIG_HOME", root_ / "config"},
        {"XDG_RUNTIME_DIR", runtime_dir()}, {"TMPDIR", tmp_dir()},
    };
    for (const auto& [name, path] : vars) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        setenv(name, path.c_str(), 1);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const {
    return root_ / "data";
}
fs::path TempHome::state_dir() const {
    return root_ / "state";
}
fs::path TempHome::runtime_dir() const {
    return root_ / "run";
}
fs::path TempHome::tmp_dir() const {
    return root_ / "tmp";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace talvenora::testing
