// I/O control code layout, shared by drivers and applications.
#pragma once

#include "ntdef.h"

// Packs and unpacks control codes: device type from bit 16, access in bits 14-15, function in
// 2-13, method in 0-1. CTL_CODE(0x22, 0x800, 0, 0) gives 0x222000. Arguments are not masked, so
// oversized ones spill into neighbouring fields.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code)&0xFFFF0000) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)(code)&3)
#define FUNCTION_FROM_CTL_CODE(code) (((ULONG)(code) >> 2) & 0xFFF)
#define ACCESS_FROM_CTL_CODE(code) (((ULONG)(code) >> 14) & 3)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

#define FILE_DEVICE_UNKNOWN 0x00000022
