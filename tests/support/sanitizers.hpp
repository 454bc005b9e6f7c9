// Whether this test program is built with a sanitizer: some figures (memory)
// and some tight limits (a handful of file descriptors, which the sanitizer's
// own runtime needs too) mean nothing there.
#pragma once

namespace marlivo::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool underSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool underSanitizer = true;
#else
inline constexpr bool underSanitizer = false;
#endif
#else
inline constexpr bool underSanitizer = false;
#endif

}  // namespace marlivo::test
