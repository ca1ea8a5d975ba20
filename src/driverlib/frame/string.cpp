// The driver's wide string: copies, appends and the UNICODE_STRING view. Any IRQL up to
// DISPATCH_LEVEL (pool memory only).
#include "frame/string.h"

#include <cstring>

#include "frame/debug.h"
#include "frame/pool.h"

namespace QV::DRV {

namespace {

// Keeps a counted, zero-terminated string of 16-bit characters in one pool block and lends it out
// as a UNICODE_STRING. Each string owns its buffer alone, and an empty one has a null buffer and
// length 0. Copies go through clone and joins through append, which build a fresh block, while
// moves hand the block over. Running out of memory is reported but not returned, so a caller that
// cares must check the resulting length.
constexpr size_t kCharBytes = sizeof(unsigned short);

// Bytes for nCount characters and the terminator; 0 when that does not fit in 64 bits.
ULONG64 bytesFor(size_t nCount) {
    // At nCount = SIZE_MAX / 2 the sum below would be 2^63, and doubling it would wrap to 0. Three
    // characters give (3 + 1) * 2 = 8 bytes.
    if (nCount >= SIZE_MAX / kCharBytes) return 0;
    return static_cast<ULONG64>(nCount + 1) * kCharBytes;
}

size_t countChars(const unsigned short* pText) {
    size_t n = 0;
    if (pText != nullptr)
        while (pText[n] != 0) ++n;
    return n;
}

}  // namespace

StringBase<unsigned short>::StringBase(const unsigned short* pText) {
    clone(pText, countChars(pText));
}

StringBase<unsigned short>::StringBase(const char16_t* pText)
    : StringBase(reinterpret_cast<const unsigned short*>(pText)) {}

StringBase<unsigned short>::StringBase(const StringBase& other) {
    clone(other.m_pBuffer, other.m_nLength);
}

StringBase<unsigned short>::StringBase(StringBase&& other) noexcept
    : m_pBuffer(other.m_pBuffer), m_nLength(other.m_nLength) {
    other.m_pBuffer = nullptr;
    other.m_nLength = 0;
}

StringBase<unsigned short>& StringBase<unsigned short>::operator=(const StringBase& other) {
    // Without the self check, clone would free the buffer it is about to copy from.
    if (this != &other) clone(other.m_pBuffer, other.m_nLength);
    return *this;
}

StringBase<unsigned short>& StringBase<unsigned short>::operator=(StringBase&& other) noexcept {
    if (this != &other) {
        release();
        m_pBuffer = other.m_pBuffer;
        m_nLength = other.m_nLength;
        other.m_pBuffer = nullptr;
        other.m_nLength = 0;
    }
    return *this;
}

StringBase<unsigned short>::~StringBase() {
    release();
}

void StringBase<unsigned short>::release() {
    freePool(m_pBuffer);
    m_pBuffer = nullptr;
    m_nLength = 0;
}

// Drops the old text first, so pChars must not point into this string's own buffer, and a failed
// allocation leaves the string empty.
void StringBase<unsigned short>::clone(const unsigned short* pChars, size_t nCount) {
    release();
    if (nCount == 0 || pChars == nullptr) return;
    ULONG64 nBytes = bytesFor(nCount);
    auto* pBuffer = nBytes == 0 ? nullptr : static_cast<unsigned short*>(allocatePool(nBytes));
    if (pBuffer == nullptr) {
        report(kCategoryString,
               "QV::DRV::StringBase<unsigned short>::clone: Out of memory in StringBase::clone (0x%08X "
               "bytes)!\n",
               static_cast<unsigned>(nBytes));
        return;
    }
    std::memcpy(pBuffer, pChars, nCount * kCharBytes);
    pBuffer[nCount] = 0;
    m_pBuffer = pBuffer;
    m_nLength = nCount;
}

void StringBase<unsigned short>::append(const StringBase& other) {
    if (other.m_nLength == 0) return;
    // Comparing against the remaining room keeps the sum of the two lengths from wrapping before
    // bytesFor checks it.
    ULONG64 nBytes =
        other.m_nLength > SIZE_MAX / kCharBytes - m_nLength ? 0 : bytesFor(m_nLength + other.m_nLength);
    auto* pBuffer = nBytes == 0 ? nullptr : static_cast<unsigned short*>(allocatePool(nBytes));
    if (pBuffer == nullptr) {
        report(kCategoryString,
               "QV::DRV::StringBase<unsigned short>::append: Out of memory in StringBase::append (0x%08X "
               "bytes)!\n",
               static_cast<unsigned>(nBytes));
        return;
    }
    if (m_nLength != 0) std::memcpy(pBuffer, m_pBuffer, m_nLength * kCharBytes);
    std::memcpy(pBuffer + m_nLength, other.m_pBuffer, other.m_nLength * kCharBytes);
    size_t nLength = m_nLength + other.m_nLength;
    pBuffer[nLength] = 0;
    // Freed only after both copies, so a failed append leaves the text unchanged and a string can
    // be appended to itself.
    release();
    m_pBuffer = pBuffer;
    m_nLength = nLength;
}

PCUNICODE_STRING StringBase<unsigned short>::view() {
    // Lengths are 16-bit byte counts; identifiers are far shorter, longer strings are cut.
    size_t nBytes = m_nLength * kCharBytes;
    // 0xFFFC bytes are 32766 characters; with the terminator's 2 bytes MaximumLength becomes
    // 0xFFFE, which still fits 16 bits.
    if (nBytes > 0xFFFC) nBytes = 0xFFFC;
    m_usView.Length = static_cast<USHORT>(nBytes);
    m_usView.MaximumLength = static_cast<USHORT>(nBytes + kCharBytes);
    m_usView.Buffer = reinterpret_cast<PWCHAR>(m_pBuffer);
    // The view borrows this object's buffer, so it holds only until the string is changed, moved
    // from or destroyed.
    return &m_usView;
}

StringBase<unsigned short> operator+(const StringBase<unsigned short>& left,
                                     const StringBase<unsigned short>& right) {
    StringBase<unsigned short> result;
    result.clone(left.m_pBuffer, left.m_nLength);
    result.append(right);
    return result;
}

}  // namespace QV::DRV
