// Kernel interface of the platform, as a kernel-mode driver includes it.
// Each service group lives in its own header under nt/.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/pool.h"
#include "nt/debug.h"
#include "nt/ke.h"
#include "nt/mm.h"
#include "nt/ob.h"
#include "nt/rtl.h"
#include "nt/se.h"
