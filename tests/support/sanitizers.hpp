#pragma once

// TALVENORA_ASAN is defined in a program built with AddressSanitizer, for the
// tests whose bounds or means its shadow memory, red zones and own allocator
// change. GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TALVENORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVENORA_ASAN 1
#endif
#endif
