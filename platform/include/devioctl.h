// I/O control code layout, shared by drivers and applications. Self-contained and typeless, like the
// framework's own: CTL_CODE yields the type its arguments promote to, so a device type from 0x8000
// on needs an unsigned suffix to give a code that fits a case label of a ULONG.
#pragma once

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((code)&0xFFFF0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((code)&3u)
#define FUNCTION_FROM_CTL_CODE(code) (((code) >> 2) & 0xFFFu)
#define ACCESS_FROM_CTL_CODE(code) (((code) >> 14) & 3u)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

#define FILE_DEVICE_UNKNOWN 0x00000022
