#include "support/build_paths.hpp"

#include <deque>
#include <filesystem>
#include <string>

const char* talvenora_build_path_from_program(const char* relative) {
    // Asked for while the globals are set up, before main: the paths are kept
    // here, where a later one never moves an earlier one.
    static std::deque<std::string> kept;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    return kept.emplace_back((program.parent_path() / relative).lexically_normal().string()).c_str();
}
