// Which sanitizer a test binary runs under. GCC defines __SANITIZE_*__;
// clang answers __has_feature instead.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define AGENT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define AGENT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AGENT_TEST_TSAN 1
#endif
#endif
