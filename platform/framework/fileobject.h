// The framework file object behind WDFFILEOBJECT and the kernel object an
// application's handle refers to. Create, cleanup and close run at PASSIVE_LEVEL.
#pragma once

#include <string>

#include "nt/ob.h"
#include "object.h"

namespace kmachine {
class Process;
}

namespace wdfsim {

class Device;

class FileObject final : public Object {
  public:
    FileObject(Device* device, std::u16string fileName, kmachine::Process* process);

    [[nodiscard]] static FileObject* from(WDFFILEOBJECT handle, const char* place) {
        return Object::as<FileObject>(handle, ObjectType::FileObject, place);
    }
    [[nodiscard]] WDFFILEOBJECT wdfHandle() const { return handleAs<WDFFILEOBJECT>(); }

    Device* const device;
    const std::u16string fileName;  // below the device, without a leading separator
    UNICODE_STRING nameView{};      // what WdfFileObjectGetFileName returns
    kmachine::Process* const process;
    struct KernelFile* kernel = nullptr;  // the handles' object while it refers to this file; frameworkLock
    bool opened = false;                  // EvtDeviceFileCreate completed it with success; frameworkLock
    bool cleanedUp = false;
    bool closed = false;
};

// The object type of application handles to a device ("File").
POBJECT_TYPE fileObjectType();

// The body an application handle points at; the kernel object manager counts
// its references and calls cleanup and close when the last handle goes.
struct KernelFile {
    FileObject* file = nullptr;  // referenced while the body lives
    bool is32Bit = false;
};

// Opens device for an application: creates the file object (path below the
// device in `below`), runs EvtDeviceFileCreate and waits for its completion.
// On success *out is a kernel object holding one reference, to be put in the
// process's handle table.
[[nodiscard]] NTSTATUS openFile(Device& device, const std::u16string& below, kmachine::Process* process,
                                KernelFile** out);
// Cleans up and closes every file still open on device, as if its handles had
// been closed (the driver is going away); the handles then refer to nothing.
void orphanFiles(Device& device);

}  // namespace wdfsim
