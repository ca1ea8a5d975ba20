// Library start-up and teardown of the driver image. PASSIVE_LEVEL.
#include "frame/lib.h"

#include "frame/debug.h"

namespace QV::DRV {

bool g_bLibInitialized = false;

namespace Lib {

bool init() {
    if (g_bLibInitialized) {
        report(kCategoryLib, "QV::DRV::Lib::init: You should not call DRV::LIB::init() more than once!\n");
    }
    g_bLibInitialized = true;
    return true;
}

void shutdown() {
    g_bLibInitialized = false;
}

}  // namespace Lib

}  // namespace QV::DRV
