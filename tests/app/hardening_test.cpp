// How the programs are linked: full RELRO, read from their own ELF headers.
// A program bound lazily keeps its GOT writable for the life of the process,
// in front of the statically linked SQLCipher and OpenSSL.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace talvenora::testing {
namespace hardening {

struct Linking {
    bool relro = false;     // a PT_GNU_RELRO segment
    bool bind_now = false;  // DF_BIND_NOW in DT_FLAGS, or DF_1_NOW in DT_FLAGS_1
};

// Reads `n` bytes at `offset` of the file; false when the file is shorter.
bool read_at(std::ifstream& in, std::uint64_t offset, void* out, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

std::optional<Linking> linking_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh;
    if (!read_at(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    Linking out;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!read_at(in, eh.e_phoff + std::uint64_t{i} * eh.e_phentsize, &ph, sizeof ph)) return std::nullopt;
        if (ph.p_type == PT_GNU_RELRO) out.relro = true;
        if (ph.p_type != PT_DYNAMIC) continue;
        for (std::uint64_t d = 0; d + sizeof(Elf64_Dyn) <= ph.p_filesz; d += sizeof(Elf64_Dyn)) {
            Elf64_Dyn dyn;
            if (!read_at(in, ph.p_offset + d, &dyn, sizeof dyn)) return std::nullopt;
            if (dyn.d_tag == DT_NULL) break;
            if (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_BIND_NOW)) out.bind_now = true;
            if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_NOW)) out.bind_now = true;
        }
    }
    return out;
}

TEST(Hardening, TheProgramsLinkWithFullRelro) {
    std::vector<std::string> programs = {TALVENORA_BIN};
#ifdef TALVENORA_WINDOW_BIN
    programs.emplace_back(TALVENORA_WINDOW_BIN);
#endif
    for (const auto& program : programs) {
        const auto linking = linking_of(program);
        ASSERT_TRUE(linking) << program << " is no 64-bit ELF file";
        EXPECT_TRUE(linking->relro) << program;
        EXPECT_TRUE(linking->bind_now) << program << " binds its symbols lazily: its GOT stays writable";
    }
}

}  // namespace hardening
}  // namespace talvenora::testing
