// Controls of the kernel pool stand-in: per-tag accounting, detected pool errors and the hooks
// through which the machine injects allocation failures. Thread-safe; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntdef.h"

namespace kpool {

// Tag value of four characters in memory order ("QVKC" -> 'Q' in the low byte).
constexpr ULONG makeTag(const char (&s)[5]) {
    return ULONG(uint8_t(s[0])) | ULONG(uint8_t(s[1])) << 8 | ULONG(uint8_t(s[2])) << 16 |
           ULONG(uint8_t(s[3])) << 24;
}
// The four characters of a tag, non-printable ones as '.'.
std::string tagText(ULONG tag);

// What is outstanding (allocated and not yet freed) for one tag, or for all tags.
struct Usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;  // sum of the requested sizes
    bool operator==(const Usage&) const = default;
};
[[nodiscard]] Usage outstanding(ULONG tag);
[[nodiscard]] Usage outstandingTotal();

// Lifetime counters of one tag since the last resetCounters().
struct Counters {
    uint64_t allocations = 0;  // successful ExAllocatePoolWithTag calls
    uint64_t refusals = 0;     // calls refused by the gate or for an impossible size
    uint64_t frees = 0;        // successful ExFreePoolWithTag calls
};
[[nodiscard]] Counters counters(ULONG tag);
void resetCounters();

// One outstanding block, for leak reports.
struct Block {
    const void* address = nullptr;
    size_t bytes = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    uint64_t sequence = 0;  // allocation number, counting from 1 across all tags
};
[[nodiscard]] std::vector<Block> outstandingBlocks();

// A misuse of the pool detected on ExFreePoolWithTag. The block involved is never released by a
// faulty call: a wrong-tag free leaves it outstanding, so the leak shows in the accounting too.
enum class ErrorKind {
    DoubleFree,    // the address was freed before and not handed out again since
    WrongTag,      // the block is live but was allocated with another tag
    UnknownBlock,  // the address was never returned by the pool
    NullPointer,   // ExFreePoolWithTag(nullptr, ...)
};
const char* errorKindName(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::UnknownBlock;
    const void* address = nullptr;
    ULONG tagGiven = 0;      // tag passed to ExFreePoolWithTag
    ULONG tagAllocated = 0;  // tag of the live block (WrongTag) or of the freed one (DoubleFree); else 0
    size_t bytes = 0;        // size of that block; else 0
    bool operator==(const Error&) const = default;
};

// Errors recorded by the default error hook, oldest first (at most the last 4096).
[[nodiscard]] std::vector<Error> errors();
void clearErrors();

// Asked before every allocation; returning false refuses it (ExAllocatePoolWithTag returns null).
// Used for fault injection and to refuse allocations where the caller may not allocate. Called
// without the pool's lock held, on the allocating thread, so it may query the accounting.
struct Request {
    POOL_TYPE type = NonPagedPool;
    size_t bytes = 0;
    ULONG tag = 0;
};
using Gate = std::function<bool(const Request&)>;
// Installs gate (an empty one allows everything) and returns the previous one.
Gate setGate(Gate gate);

// Told about every detected error, without the pool's lock held. The default records the error
// for errors(); an installed hook replaces that unless it calls recordError itself.
using ErrorHook = std::function<void(const Error&)>;
// Installs hook (an empty one restores the default) and returns the previous one.
ErrorHook setErrorHook(ErrorHook hook);
void recordError(const Error& error);

}  // namespace kpool
