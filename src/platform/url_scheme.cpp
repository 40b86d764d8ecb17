#include "platform/url_scheme.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

fs::path desktop_file() {
    return xdg_data_home() / "applications" / kSchemeDesktopFile;
}

std::string mime_type() {
    return std::string("x-scheme-handler/") + kUrlScheme;
}

// The whole text of a file; none when it cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Whether the user's list of default applications already names our entry
// first for the scheme, as `xdg-mime default` writes it.
bool already_default() {
    std::ifstream in(xdg_config_home() / "mimeapps.list");
    const std::string key = mime_type() + "=";
    bool in_defaults = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_defaults = line == "[Default Applications]";
        } else if (in_defaults && line.rfind(key, 0) == 0) {
            std::string value = line.substr(key.size());
            return value.substr(0, value.find(';')) == kSchemeDesktopFile;
        }
    }
    return false;
}

}  // namespace

std::string scheme_command_for(const fs::path& executable) {
    const std::string& p = executable.native();
    std::string quoted = "\"";
    for (char c : p) {
        if (c == '\n' || c == '\r') throw std::invalid_argument("the program's path holds a line break");
        // Inside a quoted Exec argument these four are escaped with a backslash;
        // the backslash is then doubled again by the desktop entry's string
        // escaping, and '%' is written '%%' so it is not a field code.
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += "\" %u";
    return quoted;
}

std::string expected_scheme_command() {
    return scheme_command_for(current_executable());
}

void register_url_scheme(const fs::path& executable) {
    std::string exec = scheme_command_for(executable);
    fs::path file = desktop_file();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Talvenora\n"
        "Comment=Opens talvenora:// links in Talvenora\n"
        "Exec=" +
        exec +
        "\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=" +
        mime_type() + ";\n";
    const bool unchanged = read_text(file) == entry;
    if (!unchanged) {
        try {
            write_file_replace(file, entry, 0644);
        } catch (const FileError& e) {
            throw std::runtime_error("cannot write " + file.string() + ": " + e.what());
        }
    }
    if (!find_program("xdg-mime")) return;  // the entry alone serves desktops that scan for handlers
    // Registered by an earlier start and still the default: xdg-mime's child
    // processes would cost a few hundred milliseconds before serving starts.
    if (unchanged && already_default()) return;
    int code = 0;
    try {
        code = run_and_wait({"xdg-mime", "default", kSchemeDesktopFile, mime_type()}, std::chrono::seconds(10));
    } catch (const SpawnError& e) {
        throw std::runtime_error(std::string("xdg-mime: ") + e.what());
    }
    if (code != 0) throw std::runtime_error("xdg-mime default ended with status " + std::to_string(code));
}

std::optional<std::string> registered_scheme_command() {
    fs::path file;
    try {
        file = desktop_file();
    } catch (const PathError&) {
        return std::nullopt;
    }
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line, exec;
    bool in_entry = false, handles = false, has_exec = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        if (line.rfind("Exec=", 0) == 0) {
            exec = line.substr(5);
            has_exec = true;
        } else if (line.rfind("MimeType=", 0) == 0) {
            std::stringstream types(line.substr(9));
            std::string t;
            while (std::getline(types, t, ';'))
                if (t == mime_type()) handles = true;
        }
    }
    if (!handles) return std::nullopt;
    // A handler entry whose command cannot be read answers the empty text,
    // which counts as available: only a missing handler is a definite no.
    if (!has_exec) return std::string();
    return exec;
}

}  // namespace talvenora::platform
