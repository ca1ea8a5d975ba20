// What differs between the compilers the driver is built with: GCC and clang (the simulation,
// clang-cl) and the Windows compiler (MSVC). Everything else of the driver is standard C++ and the
// kernel's and the framework's interfaces.
#pragma once

// printf-style checking of a variadic reporting function's format (format index, first argument).
// MSVC checks formats through the _Printf_format_string_ annotation on the parameter instead.
#if defined(__GNUC__) || defined(__clang__)
#define KORVA_PRINTF_FORMAT(nFormat, nFirstArgument) __attribute__((format(printf, nFormat, nFirstArgument)))
#else
#define KORVA_PRINTF_FORMAT(nFormat, nFirstArgument)
#endif

// An x86 or x86-64 target: cpuid and the XMM vector kernels exist.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define KORVA_X86 1
#endif

// SSE2 is there without a check: every x86-64 processor has it, and a 32-bit build asks for it.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KORVA_SSE2 1
#endif

// A function that uses SSSE3 and SSE4.1 instructions; called only where the processor has them.
// GCC and clang compile such intrinsics only in a function marked for them; MSVC compiles them
// anywhere.
#if defined(__GNUC__) || defined(__clang__)
#define KORVA_TARGET_SSE41 __attribute__((target("ssse3,sse4.1")))
#else
#define KORVA_TARGET_SSE41
#endif
