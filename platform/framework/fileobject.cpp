// File objects: opening a device for an application (EvtDeviceFileCreate),
// and cleanup then close when its last handle goes. PASSIVE_LEVEL.
#include "fileobject.h"

#include <algorithm>

#include "control/machine.h"
#include "control/object.h"
#include "control/process.h"
#include "control/verifier.h"
#include "device.h"
#include "pnp.h"
#include "queue.h"
#include "request.h"

namespace wdfsim {

// Carries an application's file on a device from open to close. openFile creates the file object,
// lets the driver accept or refuse it through a create request, and on success ties it to a
// KernelFile that the handles refer to. Closing the last handle, or orphanFiles when the driver
// goes away, leads to runCleanupAndClose, which does its work once per file. The two objects point
// at each other under frameworkLock, and the KernelFile's reference on the file is dropped by
// whichever side cuts that link.
FileObject::FileObject(Device* device_, std::u16string fileName_, kmachine::Process* process_)
    : Object(ObjectType::FileObject, false),
      device(device_),
      fileName(std::move(fileName_)),
      process(process_) {
    // The view points into fileName's own storage, which is const and so stays put for the
    // object's life. Lengths are in bytes: a two-character name gives Length 4 and MaximumLength
    // 6, the latter counting the terminator.
    nameView.Buffer = const_cast<PWCHAR>(fileName.c_str());
    nameView.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    nameView.MaximumLength = static_cast<USHORT>((fileName.size() + 1) * sizeof(WCHAR));
}

namespace {

void closeProcedure(void* object, kmachine::Process& process);
void deleteProcedure(void* object);

_OBJECT_TYPE g_fileType{"File", &closeProcedure, &deleteProcedure};

// The order is cleanup callback, cancellation of the file's requests in the device's queues, close
// callback, then deletion. Driver callbacks run without frameworkLock held here.
void runCleanupAndClose(FileObject& file) {
    Device& device = *file.device;
    bool opened;
    {
        std::lock_guard g(frameworkLock());
        // Tested and set under one lock hold, so when a handle close and orphanFiles meet on the
        // same file, the second returns without calling the driver again.
        if (file.cleanedUp) return;
        opened = file.opened;
        file.cleanedUp = true;
        auto& list = device.files;
        list.erase(std::remove(list.begin(), list.end(), &file), list.end());
    }
    if (opened) {
        kmachine::ProcessScope scope(file.process);
        const DeviceSettings& s = device.settings;
        if (s.hasFileObjectConfig && s.fileObjectConfig.EvtFileCleanup != nullptr) {
            kmachine::ReturnLevelCheck check("EvtFileCleanup");
            s.fileObjectConfig.EvtFileCleanup(file.wdfHandle());
        }
        // What still waits for this handle in the device's queues is cancelled.
        std::vector<Queue*> queues;
        {
            std::lock_guard g(frameworkLock());
            queues = device.queues;
            // The list is copied and its queues referenced under the lock, because cancelFile runs
            // after the lock is released and a queue could otherwise be deleted in between.
            for (Queue* q : queues) q->reference();
        }
        for (Queue* q : queues) {
            q->cancelFile(&file);
            q->dereference();
        }
        if (s.hasFileObjectConfig && s.fileObjectConfig.EvtFileClose != nullptr) {
            kmachine::ReturnLevelCheck check("EvtFileClose");
            s.fileObjectConfig.EvtFileClose(file.wdfHandle());
        }
    }
    {
        std::lock_guard g(frameworkLock());
        file.closed = true;
    }
    file.deleteByFramework();
    systemFileClosed(device);
}

void closeProcedure(void* object, kmachine::Process& /*process*/) {
    auto* k = static_cast<KernelFile*>(object);
    FileObject* file;
    {
        std::lock_guard g(frameworkLock());
        // Null once orphanFiles has detached the file; it was cleaned up there, so nothing remains
        // to be done.
        file = k->file;
    }
    if (file != nullptr) runCleanupAndClose(*file);
}

// Cuts both links, then drops the reference openFile took for the kernel body. If orphanFiles cut
// them first, file is null here and that reference is already gone, so just the body is freed.
void deleteProcedure(void* object) {
    auto* k = static_cast<KernelFile*>(object);
    FileObject* file;
    {
        std::lock_guard g(frameworkLock());
        file = k->file;
        k->file = nullptr;
        if (file != nullptr) file->kernel = nullptr;
    }
    if (file != nullptr) file->dereference();
    delete k;
}

struct CreateWait {
    bool done = false;  // machine dispatcher lock
};

// Wakes the openFile call that is waiting. The flag is set inside signal because the waiter's
// condition reads it under the dispatcher lock.
void createCompleted(Request& /*request*/, void* context) {
    auto* w = static_cast<CreateWait*>(context);
    kmachine::Machine::current().signal([w] { w->done = true; });
}

}  // namespace

POBJECT_TYPE fileObjectType() {
    return &g_fileType;
}

NTSTATUS openFile(Device& device, const std::u16string& below, kmachine::Process* process, KernelFile** out) {
    *out = nullptr;
    const char* place = "CreateFile";
    const DeviceSettings& s = device.settings;
    NTSTATUS status;
    const WDF_OBJECT_ATTRIBUTES* attributes = s.hasFileObjectAttributes ? &s.fileObjectAttributes : nullptr;
    FileObject* file =
        createObject<FileObject>(&status, nullptr, attributes, &device, place, &device, below, process);
    if (file == nullptr) return status;
    {
        std::lock_guard g(frameworkLock());
        // From here on, each path that fails the open calls systemFileClosed, as
        // runCleanupAndClose does for a file that was opened.
        device.openFiles++;
    }
    status = STATUS_SUCCESS;
    if (s.hasFileObjectConfig && s.fileObjectConfig.EvtDeviceFileCreate != nullptr) {
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        if (s.hasRequestAttributes) {
            requestAttributes = s.requestAttributes;
            // The attributes are a copy of the device's settings, so clearing the parent here
            // leaves the stored ones as they were.
            requestAttributes.ParentObject = nullptr;
        }
        Request* create =
            createObject<Request>(&status, nullptr, s.hasRequestAttributes ? &requestAttributes : nullptr,
                                  nullptr, place, Request::Origin::Io, nullptr);
        if (create == nullptr) {
            file->deleteByFramework();
            systemFileClosed(device);
            return status;
        }
        CreateWait wait;
        create->type = WdfRequestTypeCreate;
        create->file = file;
        create->process = process;
        create->from32BitProcess = process != nullptr && process->is32Bit();
        // The request goes straight to the callback without passing through a queue, so it is
        // marked as the driver's own by hand. IoTarget::prepare accepts a request of Io origin
        // only in this state, so the driver could not forward it otherwise.
        create->state = Request::State::Owned;
        create->onIoCompleted = &createCompleted;
        create->onIoCompletedContext = &wait;
        create->reference();  // read the status after completion
        {
            kmachine::ProcessScope scope(process);
            kmachine::ReturnLevelCheck check("EvtDeviceFileCreate");
            s.fileObjectConfig.EvtDeviceFileCreate(device.wdfHandle(), create->wdfHandle(),
                                                   file->wdfHandle());
        }
        // The driver may complete the request after its callback has returned, so the wait has no
        // time limit.
        kmachine::Machine::current().waitUntil([&wait] { return wait.done; }, std::nullopt,
                                               "EvtDeviceFileCreate");
        {
            std::lock_guard g(frameworkLock());
            status = wait.done ? create->status : STATUS_UNSUCCESSFUL;
        }
        create->dereference();
    }
    if (!NT_SUCCESS(status)) {
        // A refused open gets neither cleanup nor close.
        file->deleteByFramework();
        systemFileClosed(device);
        return status;
    }
    {
        std::lock_guard g(frameworkLock());
        file->opened = true;
    }
    auto* k = new KernelFile;
    k->file = file;
    k->is32Bit = process != nullptr && process->is32Bit();
    // Released by deleteProcedure, or by orphanFiles if that detaches the file first.
    file->reference();  // the kernel body's
    {
        std::lock_guard g(frameworkLock());
        file->kernel = k;
        device.files.push_back(file);
    }
    kmachine::createObject(k, fileObjectType());
    *out = k;
    return STATUS_SUCCESS;
}

// Takes the front file on each turn instead of iterating, because the lock is released for the
// callbacks and the list may change meanwhile. The loop advances since runCleanupAndClose removes
// the file from the list.
void orphanFiles(Device& device) {
    for (;;) {
        FileObject* file = nullptr;
        {
            std::lock_guard g(frameworkLock());
            if (device.files.empty()) return;
            file = device.files.front();
            // Keeps the file alive through its own deletion, as its kernel link is still read
            // afterwards.
            file->reference();
        }
        runCleanupAndClose(*file);
        KernelFile* k;
        {
            std::lock_guard g(frameworkLock());
            k = file->kernel;
            file->kernel = nullptr;
            // Clearing the link under the lock decides who drops the kernel body's reference:
            // deleteProcedure will then find null and leave it alone. The KernelFile itself stays
            // until its handles are gone.
            if (k != nullptr) k->file = nullptr;
        }
        if (k != nullptr) file->dereference();  // the kernel body's reference
        file->dereference();
    }
}

}  // namespace wdfsim

using namespace wdfsim;

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject_) {
    wdfsim::FileObject* f = wdfsim::FileObject::from(FileObject_, "WdfFileObjectGetDevice");
    return f != nullptr ? f->device->wdfHandle() : nullptr;
}

// The result points into the file object, so it must not be used after that object is gone.
PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject_) {
    wdfsim::FileObject* f = wdfsim::FileObject::from(FileObject_, "WdfFileObjectGetFileName");
    return f != nullptr ? &f->nameView : nullptr;
}
