// Object lifetime: deletion with children, and references that keep an object
// alive past its deletion. PASSIVE_LEVEL..DISPATCH_LEVEL.
#pragma once

#include "types.h"

// Deletes the object and, first, every object parented to it. A deleted
// object's handle stays valid while references taken on it remain.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfObjectDelete(_In_ WDFOBJECT Object);

// Tag and place identify the reference for the verifier's reports.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    WdfObjectReferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag, _In_ LONG Line, _In_opt_ PCSTR File);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfObjectDereferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag,
                                                                    _In_ LONG Line, _In_opt_ PCSTR File);

#define WdfObjectReference(Handle) WdfObjectReferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
#define WdfObjectDereference(Handle) \
    WdfObjectDereferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
#define WdfObjectReferenceWithTag(Handle, Tag) \
    WdfObjectReferenceActual((WDFOBJECT)(Handle), (Tag), __LINE__, __FILE__)
#define WdfObjectDereferenceWithTag(Handle, Tag) \
    WdfObjectDereferenceActual((WDFOBJECT)(Handle), (Tag), __LINE__, __FILE__)
