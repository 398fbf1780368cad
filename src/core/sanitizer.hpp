// Whether this build runs under AddressSanitizer, and with it LeakSanitizer:
// RELVO_ADDRESS_SANITIZER is 1 there, 0 otherwise. gcc says so with
// __SANITIZE_ADDRESS__, clang with __has_feature(address_sanitizer).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RELVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELVO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef RELVO_ADDRESS_SANITIZER
#define RELVO_ADDRESS_SANITIZER 0
#endif
