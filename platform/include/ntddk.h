// Kernel interface of the platform, as a kernel-mode driver includes it.
// Each service group lives in its own header under nt/. Like the kernel's own, it brings the base
// types, the status codes and the I/O control code layout; the framework's wdf.h needs it first.
#pragma once
#define _NTDDK_

#include "ntdef.h"
#include "ntstatus.h"
#include "devioctl.h"
#include "nt/pool.h"
#include "nt/debug.h"
#include "nt/ke.h"
#include "nt/mm.h"
#include "nt/ob.h"
#include "nt/rtl.h"
#include "nt/se.h"
