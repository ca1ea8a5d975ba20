// The framework's driver-visible interface: objects, driver, devices, child
// devices, queues, requests, memory, timers, work items, locks, registry,
// file objects and I/O targets. Each sub-header states its IRQL rules. Like the framework's own
// header it brings none of the kernel's: ntddk.h comes first.
#pragma once

#ifndef _NTDDK_
#error "wdf.h needs ntddk.h included first"
#endif

#include "wdf/types.h"
#include "wdf/object.h"
#include "wdf/driver.h"
#include "wdf/device.h"
#include "wdf/pdo.h"
#include "wdf/fileobject.h"
#include "wdf/queue.h"
#include "wdf/request.h"
#include "wdf/memory.h"
#include "wdf/timer.h"
#include "wdf/workitem.h"
#include "wdf/sync.h"
#include "wdf/registry.h"
#include "wdf/iotarget.h"
