// Whether this build is instrumented by AddressSanitizer, told the same way under every compiler:
// GCC defines __SANITIZE_ADDRESS__, clang answers __has_feature(address_sanitizer) instead. Code
// that switches stacks must tell the sanitizer, and stacks are sized for its larger frames.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(VORN_ADDRESS_SANITIZER)
#define VORN_ADDRESS_SANITIZER 0
#endif

namespace vorn {

inline constexpr bool kAddressSanitizer = VORN_ADDRESS_SANITIZER != 0;

} // namespace vorn
