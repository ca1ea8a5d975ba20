// Base types of the kernel's C interface, as a driver sees them.
// Windows is LLP64: LONG and ULONG are 32 bits on every target, pointers 64. Built for Windows
// (_WIN32) they are the kernel's own types: LONG long, ULONG unsigned long, WCHAR wchar_t. On Linux
// (LP64) long is 64 bits and wchar_t 32, so they keep Windows' widths and signedness in the
// fixed-width types instead: the driver's arithmetic (counters that wrap at 2^32), the URB layout
// and every record it shares keep their meaning. The freestanding check (cmake/driverfreestanding.cmake)
// builds the driver with the Windows types, where a ULONG is not a uint32_t.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef NULL
#define NULL nullptr
#endif

// Source annotations are documentation only here.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Outptr_
#define _Outptr_opt_
#define _IRQL_requires_max_(l)
#define _IRQL_requires_(l)
#define _Printf_format_string_
// Unlike the annotations around it, this one expands to a real attribute, so the compiler warns
// when a caller drops the result. It has to stand at the front of a declaration.
#define _Must_inspect_result_ [[nodiscard]]
#define NTAPI
#define IN
#define OUT
#define OPTIONAL
#define FORCEINLINE inline

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
#ifdef _WIN32
typedef wchar_t WCHAR;
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 code unit");
#else
typedef char16_t WCHAR;
#endif
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
#ifdef _WIN32
typedef long LONG;
typedef unsigned long ULONG;
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "Windows is LLP64: LONG and ULONG are 32 bits");
#else
typedef int32_t LONG;
typedef uint32_t ULONG;
#endif
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG DWORD;
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define TRUE 1
#define FALSE 0

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Both views share storage; on a little-endian target LowPart 1 with HighPart 1 reads as QuadPart
// 0x100000001.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Buffer need not be terminated, so walk Length / sizeof(WCHAR) characters. "USB" has Length 6,
// and MaximumLength 8 when there is room for a terminator.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWCHAR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

typedef enum _MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE, MODE;

// A locally unique identifier: privileges are named by one.
typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

// Access rights: 32-bit literals, as ACCESS_MASK is.
#define STANDARD_RIGHTS_READ 0x00020000
#define STANDARD_RIGHTS_WRITE 0x00020000
#define STANDARD_RIGHTS_ALL 0x001F0000
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_ALL 0x10000000

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Works on real arrays only; for a WCHAR pointer it gives 8 / 2 = 4 whatever the buffer's size.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define UNREFERENCED_PARAMETER(p) ((void)(p))
