// Run-time library strings. The ANSI code page is Latin-1: UTF-16 units up to 0xFF map to one byte
// each, every other unit to '?', so the ANSI form has one byte per unit.
#include "control/verifier.h"
#include "ntddk.h"

namespace {

constexpr ULONG kStringTag = 0x67727453;  // "Strg"

size_t length16(PCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace

// Copies no text: the string points at the caller's buffer, which must outlive it. A null source
// gives an empty string.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // Counted strings hold at most 0xFFFE bytes; a longer text is cut, as the kernel does.
    size_t bytes = std::min<size_t>(length16(SourceString) * sizeof(WCHAR), 0xFFFC);
    DestinationString->Length = USHORT(bytes);
    // MaximumLength counts the terminator, Length does not: "abc" gives 8 and 6. At the cut the
    // sum is 0xFFFE, which still fits in a USHORT.
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // The limit leaves room for the terminator: 0xFFFE + 1 is the largest USHORT.
    size_t bytes = std::min<size_t>(std::strlen(SourceString), 0xFFFE);
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + 1);
}

// Counts the terminator, so a Length of 6 bytes gives 4.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString) {
    return ULONG(UnicodeString->Length / sizeof(WCHAR)) + 1;
}

// Either allocates a buffer, which the caller gives back with RtlFreeAnsiString(), or writes into
// the caller's own. Length is set only once text has been converted; the early returns leave it
// alone.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString || (SourceString->Length && !SourceString->Buffer))
        return STATUS_INVALID_PARAMETER;
    size_t units = SourceString->Length / sizeof(WCHAR);
    size_t needed = units + 1;
    if (needed > 0xFFFF) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        // Paged pool ties this branch to APC_LEVEL or below when a machine exists.
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = USHORT(needed);
    } else if (needed > DestinationString->MaximumLength) {
        // Without room for even the terminator nothing is written, and the subtraction below
        // cannot wrap.
        if (DestinationString->MaximumLength == 0 || !DestinationString->Buffer)
            return STATUS_BUFFER_OVERFLOW;
        // Converts what fits, terminated, and says the text was cut.
        units = DestinationString->MaximumLength - 1u;
        // Five units into a buffer of 4 bytes give three characters, the terminator and this
        // status.
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < units; ++i) {
        WCHAR c = SourceString->Buffer[i];
        // Unit 0xE9 becomes byte 0xE9 and 0x20AC becomes '?'. A surrogate pair is two units and so
        // gives two '?'.
        DestinationString->Buffer[i] = c <= 0xFF ? CHAR(c) : '?';
    }
    DestinationString->Buffer[units] = '\0';
    DestinationString->Length = USHORT(units);
    return status;
}

// Only for buffers allocated by RtlUnicodeStringToAnsiString(): the pool reports any other pointer
// or tag as misuse. Clearing the fields makes a second call on the same string do nothing.
VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString && AnsiString->Buffer) ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
    if (AnsiString) {
        AnsiString->Buffer = nullptr;
        AnsiString->Length = AnsiString->MaximumLength = 0;
    }
}

// Returns how many leading bytes match, not an ordering; the blocks are equal when the result is
// Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}
