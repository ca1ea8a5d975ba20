// Run-time library: counted strings and memory helpers. Any IRQL unless a declaration says otherwise.
#pragma once

#include <cstring>

#include "ntdef.h"
#include "ntstatus.h"

// Points Destination at the zero-terminated Source (or makes it empty for NULL).
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);

// Bytes the ANSI form of Source needs, including its terminator.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString);
#define RtlUnicodeStringToAnsiSize(s) RtlxUnicodeStringToAnsiSize(s)

// Converts Source to ANSI, zero-terminated. With AllocateDestinationString the buffer comes from
// pool (free it with RtlFreeAnsiString; PASSIVE_LEVEL); otherwise Destination's own buffer is
// used and a text that does not fit is cut and gives STATUS_BUFFER_OVERFLOW.
_Must_inspect_result_ NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                            PCUNICODE_STRING SourceString,
                                                            BOOLEAN AllocateDestinationString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))
// Number of leading bytes that match.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
