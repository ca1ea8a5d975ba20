// Object manager services a driver calls: referencing objects behind user handles and dropping
// references. ObReferenceObjectByHandle runs at PASSIVE_LEVEL, the others at IRQL <= DISPATCH_LEVEL.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

// Access rights of event objects.
#define EVENT_QUERY_STATE 0x0001UL
#define EVENT_MODIFY_STATE 0x0002UL
#define SYNCHRONIZE 0x00100000UL
#define EVENT_ALL_ACCESS 0x001F0003UL

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// The type of event objects; pass *ExEventObjectType.
extern POBJECT_TYPE* ExEventObjectType;

// Looks Handle up in the current process's handle table (AccessMode UserMode checks DesiredAccess
// against the handle's granted access) and returns the object with one reference added in *Object.
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED on failure.
_Must_inspect_result_ NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                         POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                         PVOID* Object,
                                                         POBJECT_HANDLE_INFORMATION HandleInformation);
// Adds / drops one reference; both return the new count. The last drop deletes the object.
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
