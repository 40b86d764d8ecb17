#include "core/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace talvenora::core {
namespace {

// Room for the handler's own frames (it formats its records into fixed
// buffers of about a kilobyte) plus what the system needs to deliver a signal.
constexpr std::size_t kStackBytes = std::size_t{64} * 1024;

struct ThreadSignalStack {
    void* memory = nullptr;

    ThreadSignalStack() {
        void* p = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = p;
        ss.ss_size = kStackBytes;
        ss.ss_flags = 0;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(p, kStackBytes);
            return;
        }
        memory = p;
    }
    ~ThreadSignalStack() {
        if (!memory) return;
        // The system must stop using the stack before it is unmapped.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kStackBytes);
    }
};

}  // namespace

void ensure_signal_stack() noexcept {
    thread_local ThreadSignalStack stack;
    (void)stack;
}

}  // namespace talvenora::core
