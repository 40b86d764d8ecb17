// Shared libraries opened the first time a feature needs them instead of at
// process start, for libraries that bring many of their own whose loading
// and relocation every start would otherwise pay. A table of entry points is
// loaded once per process, from any thread; a library that is missing, or
// lacks one of the entry points, fails every call with the loader's reason.
#pragma once
#include <stdexcept>
#include <string>

namespace talvenora::platform {

// Opens `soname` for the rest of the process (never unloaded: the library's
// own state lives until exit). `what` names it in errors ("the transfer
// library"). Throws std::runtime_error with the loader's reason.
void* open_library(const char* soname, const char* what);

// The entry point `name` of an opened library. Throws std::runtime_error
// naming the library and the entry point when it is missing.
void* library_symbol(void* handle, const char* what, const char* name);

template <typename F>
void bind_symbol(void* handle, const char* what, const char* name, F& slot) {
    slot = reinterpret_cast<F>(library_symbol(handle, what, name));
}

// Runs `Load` once per process and answers its table from then on. A failed
// load is remembered and thrown again rather than retried: a library does
// not appear while the program runs.
template <typename Table, Table (*Load)()>
const Table& load_library_once() {
    static const Table* loaded = nullptr;
    static std::string failure;
    static const bool done = [] {
        try {
            loaded = new Table(Load());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return true;
    }();
    (void)done;
    if (!loaded) throw std::runtime_error(failure);
    return *loaded;
}

}  // namespace talvenora::platform
