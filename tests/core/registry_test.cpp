// Looking a command up by name: exact bytes, and no allocation on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/command.hpp"
#include "support/sanitizers.hpp"

namespace {
thread_local long allocations = 0;
}

// Counts this thread's allocations; everything else behaves as usual. Under
// AddressSanitizer its own allocator stays in place and nothing is counted.
#if !defined(TALVENORA_ASAN)
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

using namespace talvenora::core;

TEST(Registry, LooksNamesUpExactlyWithoutAllocating) {
    CommandRegistry registry;
    auto body = [](CommandContext&, const Args&) { return Json(nullptr); };
    registry.add("get_role", body);
    registry.add("get_roles", body);
    registry.add("get_active_treatment_plan_templates_count", body);
    const std::string longest = "get_active_treatment_plan_templates_count";
    const std::string unknown = "get_active_treatment_plan_templates_total";

    long before = allocations;
    const auto* found = registry.find(longest);
    const auto* missing = registry.find(unknown);
    long used = allocations - before;
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(missing, nullptr);
#if !defined(TALVENORA_ASAN)
    EXPECT_EQ(used, 0) << "a lookup allocated";
#else
    (void)used;  // allocations are not counted here
#endif

    EXPECT_NE(registry.find("get_role"), registry.find("get_roles"));
    for (const char* other : {"Get_role", "get_role ", "get_rol", " get_role"}) {
        EXPECT_EQ(registry.find(other), nullptr) << other;
    }
    EXPECT_EQ(registry.find(std::string_view("get_role\0", 9)), nullptr) << "a trailing NUL is another name";
}
