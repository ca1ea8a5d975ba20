// Object manager stand-in: reference counts and handle counts of kernel objects, the type check
// behind ObReferenceObjectByHandle, and detection of references dropped once too often.
#include "control/object.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/machine.h"
#include "control/process.h"
#include "control/verifier.h"

namespace kmachine {
namespace {

struct Record {
    POBJECT_TYPE type = nullptr;
    LONG_PTR references = 0;
    LONG_PTR handles = 0;
    bool retired = false;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<const void*, Record> objects;  // guarded by lock
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::string describe(const void* body, POBJECT_TYPE type) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", body);
    return std::string(type && type->name ? type->name : "object") + " object at " + address;
}

// Objects belong to the machine they were created on; its teardown reports references still held.
void attachToMachine(Registry& r) {
    Machine* m = Machine::currentOrNull();
    if (!m) return;
    m->attachService(&r, {}, [] {
        Registry& reg = registry();
        std::vector<std::string> leaked;
        {
            std::lock_guard g(reg.lock);
            for (const auto& [body, rec] : reg.objects)
                if (!rec.retired)
                    leaked.push_back(describe(body, rec.type) + " with " + std::to_string(rec.references) +
                                     " reference(s)");
            reg.objects.clear();
        }
        for (const std::string& s : leaked) verify(Rule::ReferenceLeak, "machine teardown", s);
    });
}

}  // namespace

void createObject(void* body, POBJECT_TYPE type) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    attachToMachine(r);
    r.objects[body] = Record{type, 1, 0, false};
}

LONG_PTR referenceObject(void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type;
    {
        std::lock_guard g(r.lock);
        auto it = r.objects.find(body);
        if (it == r.objects.end()) return 0;
        if (!it->second.retired) return ++it->second.references;
        type = it->second.type;
    }
    verify(Rule::UseAfterLastReference, place, describe(body, type));
    return 0;
}

LONG_PTR dereferenceObject(void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type = nullptr;
    bool lastReference = false;
    {
        std::lock_guard g(r.lock);
        auto it = r.objects.find(body);
        if (it != r.objects.end()) {
            type = it->second.type;
            if (!it->second.retired) {
                LONG_PTR left = --it->second.references;
                if (left > 0) return left;
                it->second.retired = true;
                lastReference = true;
            }
        }
    }
    if (lastReference) {
        // Outside the lock: the procedure may free memory or call back in.
        if (type && type->deleteProcedure) type->deleteProcedure(body);
        return 0;
    }
    if (type)
        verify(Rule::UseAfterLastReference, place,
               describe(body, type) + " dereferenced after its last reference");
    else
        verify(Rule::InvalidParameter, place, describe(body, nullptr) + " is no object");
    return 0;
}

bool checkObjectAlive(const void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type;
    {
        std::lock_guard g(r.lock);
        auto it = r.objects.find(body);
        if (it == r.objects.end() || !it->second.retired) return true;
        type = it->second.type;
    }
    verify(Rule::UseAfterLastReference, place, describe(body, type));
    return false;
}

LONG_PTR objectReferences(const void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.objects.find(body);
    return it == r.objects.end() || it->second.retired ? -1 : it->second.references;
}

POBJECT_TYPE objectTypeOf(const void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.objects.find(body);
    return it == r.objects.end() ? nullptr : it->second.type;
}

void objectHandleOpened(void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    if (auto it = r.objects.find(body); it != r.objects.end()) ++it->second.handles;
}

void objectHandleClosed(void* body, Process& process) {
    Registry& r = registry();
    POBJECT_TYPE type = nullptr;
    {
        std::lock_guard g(r.lock);
        auto it = r.objects.find(body);
        if (it == r.objects.end() || --it->second.handles > 0) return;
        type = it->second.type;
    }
    if (type && type->closeProcedure) type->closeProcedure(body, process);
}

}  // namespace kmachine

using namespace kmachine;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    requireIrql(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    if (!Object) {
        verify(Rule::InvalidParameter, "ObReferenceObjectByHandle", "null Object");
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    Process* p = currentProcess();
    if (!p) return STATUS_INVALID_HANDLE;
    ACCESS_MASK granted = 0;
    NTSTATUS status = p->referenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, &granted);
    if (NT_SUCCESS(status) && HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return status;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    return referenceObject(Object, "ObfReferenceObject");
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    requireMaxIrql(DISPATCH_LEVEL, "ObfDereferenceObject");
    return dereferenceObject(Object, "ObfDereferenceObject");
}
