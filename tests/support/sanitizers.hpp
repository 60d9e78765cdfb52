#pragma once

// Whether the tests run under a sanitizer, as each compiler says it: GCC defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers __has_feature. Tests that
// measure the allocator, or replace it, cannot run under one: the sanitizers bring
// allocators of their own.

#if defined(__SANITIZE_ADDRESS__)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TESTS_UNDER_ADDRESS_SANITIZER
#define TESTS_UNDER_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TESTS_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTS_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef TESTS_UNDER_THREAD_SANITIZER
#define TESTS_UNDER_THREAD_SANITIZER 0
#endif

inline constexpr bool underAddressSanitizer = TESTS_UNDER_ADDRESS_SANITIZER;
inline constexpr bool underThreadSanitizer = TESTS_UNDER_THREAD_SANITIZER;
