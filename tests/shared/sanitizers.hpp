#pragma once

// Which sanitizer a test program is built with, whichever compiler built it: g++ names them with
// predefined macros, clang with __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define KVN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVN_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KVN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVN_TEST_THREAD_SANITIZER 1
#endif
#endif
