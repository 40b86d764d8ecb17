// Large file buffers (a document of up to 100 MiB on its way in or out).
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace talvenora::core {

// Asks the kernel to back the buffer at `data` with huge pages where it
// allows them per buffer, before the buffer is first written: 100 MiB then
// costs some fifty page faults instead of 25,600, which on a virtual machine
// is most of the time spent filling it. Only whole 2 MiB pages inside the
// buffer are advised; a refusal changes nothing.
inline void advise_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (begin + size) & ~(kHuge - 1);
    if (size < 2 * kHuge || end <= first) return;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace talvenora::core
