// The driver's wide string: 16-bit characters in pool memory with a UNICODE_STRING view for platform
// calls. Used to compose the child device's identifiers. Any IRQL up to DISPATCH_LEVEL; a string is
// never shared between threads.
#pragma once

#include "ntddk.h"

// A literal of the kernel's WCHAR: L"..." where WCHAR is wchar_t (Windows), u"..." on Linux, where
// wchar_t has 32 bits and WCHAR is char16_t.
#ifdef _WIN32
#define KORVA_WTEXT(text) L##text
#else
#define KORVA_WTEXT(text) u##text
#endif

namespace QV::DRV {

template <typename T>
class StringBase;

// A failed allocation is reported and leaves the string empty (clone) or unchanged (append); the
// caller checks the length where a short string matters.
template <>
class StringBase<unsigned short> {
  public:
    StringBase() = default;
    // Copies a zero-terminated text; null gives an empty string.
    explicit StringBase(const unsigned short* pText);
    explicit StringBase(const char16_t* pText);
    StringBase(const StringBase& other);
    StringBase(StringBase&& other) noexcept;
    StringBase& operator=(const StringBase& other);
    StringBase& operator=(StringBase&& other) noexcept;
    ~StringBase();

    // Replaces the content with nCount characters of pChars.
    void clone(const unsigned short* pChars, size_t nCount);
    // Appends the other string's characters.
    void append(const StringBase& other);
    // Frees the buffer; the string is empty afterwards.
    void release();

    [[nodiscard]] size_t length() const { return m_nLength; }
    [[nodiscard]] bool isEmpty() const { return m_nLength == 0; }
    // The characters followed by a 0 character; null when empty.
    [[nodiscard]] const unsigned short* chars() const { return m_pBuffer; }
    // The view refreshed from the buffer; valid until the string changes. A UNICODE_STRING counts
    // bytes in 16 bits: a string beyond 32766 characters is cut in the view.
    [[nodiscard]] PCUNICODE_STRING view();

    // Characters, null when empty; when set, m_nLength characters and a terminator.
    unsigned short* m_pBuffer = nullptr;
    size_t m_nLength = 0;          // characters, terminator not counted
    UNICODE_STRING m_usView = {};  // Length = 2 x m_nLength bytes, MaximumLength = Length + 2
};

// A copy of left with right appended (a copy of right when left is empty).
[[nodiscard]] StringBase<unsigned short> operator+(const StringBase<unsigned short>& left,
                                                   const StringBase<unsigned short>& right);

using WideString = StringBase<unsigned short>;

}  // namespace QV::DRV
