// What a fuzz target's machine must return to after every input, for the targets that bring a
// machine up once and feed it every input: taken once after the bring-up, then every input is
// followed by a reset of what an input may leave and a machine keeps for good (fault rules and
// every fault site's counts, recorded pool errors, the debug log, the registry's values, the PnP
// manager's records of removed device nodes) and a check that the rest is as it was: the
// framework objects of every type, the kernel's live objects, the pool's blocks and bytes over
// all tags, the handles and user memory of the application process, the device nodes and the
// bus's port records. Any difference aborts with what differed. Machine thread, between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "check.h"
#include "control/bus.h"
#include "control/debug.h"
#include "control/faults.h"
#include "control/framework.h"
#include "control/machine.h"
#include "control/object.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/system.h"

namespace korvafuzz {

class MachineState {
  public:
    // After the bring-up: what every input must leave behind.
    void take() {
        m_objects = wdfsim::liveObjects();
        m_kernelObjects = kmachine::liveObjectCount();
        m_pool = kpool::outstandingTotal();
        m_handles = handles();
        m_userMemory = userMemory();
        m_ports = ports();
        if (kmachine::Machine* m = kmachine::Machine::currentOrNull()) m_faultCounts = m->faults().counts();
        if (wdfsim::System* sys = wdfsim::System::current()) {
            sys->forgetRemovedNodes();
            m_nodes = sys->nodes();
            m_registry = sys->registry();
        }
    }

    // After an input: what the machine keeps for good is put back as it was, then the rest is
    // compared with the bring-up's.
    void resetAndCheck() const {
        if (kmachine::Machine* m = kmachine::Machine::currentOrNull()) m->faults().restore(m_faultCounts);
        kpool::clearErrors();
        kdebug::clear();
        wdfsim::System* sys = wdfsim::System::current();
        if (sys != nullptr) {
            sys->forgetRemovedNodes();
            if (m_registry) sys->registry() = *m_registry;
        }

        const wdfsim::LiveObjects now = wdfsim::liveObjects();
        for (size_t t = 0; t < wdfsim::kObjectTypeCount; ++t) {
            if (now.byType[t] == m_objects.byType[t]) continue;
            std::fprintf(stderr,
                         "framework objects of type %zu: %zu after the input, %zu after the bring-up\n", t,
                         now.byType[t], m_objects.byType[t]);
            check(false, "an input left framework objects behind");
        }
        const size_t kernelObjects = kmachine::liveObjectCount();
        if (kernelObjects != m_kernelObjects)
            std::fprintf(stderr, "kernel objects: %zu after the input, %zu after the bring-up\n",
                         kernelObjects, m_kernelObjects);
        check(kernelObjects == m_kernelObjects, "an input left kernel objects referenced");
        const kpool::Usage pool = kpool::outstandingTotal();
        if (pool != m_pool)
            std::fprintf(stderr,
                         "pool: %llu blocks, %llu bytes after the input; %llu, %llu after the bring-up\n",
                         (unsigned long long)pool.blocks, (unsigned long long)pool.bytes,
                         (unsigned long long)m_pool.blocks, (unsigned long long)m_pool.bytes);
        check(pool == m_pool, "an input left pool blocks behind");
        check(handles() == m_handles, "an input left handles open in the application process");
        check(userMemory() == m_userMemory, "an input left user memory allocated in the application process");
        if (sys != nullptr) {
            const std::vector<wdfsim::NodeId> nodes = sys->nodes();
            if (nodes.size() != m_nodes.size()) {
                std::fprintf(stderr, "device nodes: %zu after the input, %zu after the bring-up\n",
                             nodes.size(), m_nodes.size());
                for (wdfsim::NodeId n : nodes)
                    std::fprintf(stderr, "node %zu: %s, %zu children\n", size_t(n),
                                 wdfsim::deviceStateName(sys->state(n)), sys->children(n).size());
            }
            check(nodes.size() == m_nodes.size(), "an input left device nodes behind");
        }
        // A device unplugged by the input leaves its port's record until the next plug.
        check(ports() <= m_ports + 1, "the bus keeps the ports of devices that are gone");
    }

  private:
    static size_t handles() {
        const kmachine::Process* p = kmachine::currentProcess();
        return p != nullptr ? p->handleCount() : 0;
    }
    static size_t userMemory() {
        const kmachine::Process* p = kmachine::currentProcess();
        return p != nullptr ? p->userMemoryBytes() : 0;
    }
    static size_t ports() {
        const simusb::Bus* b = simusb::Bus::current();
        return b != nullptr ? b->portsHeld() : 0;
    }

    wdfsim::LiveObjects m_objects{};
    size_t m_kernelObjects = 0;
    size_t m_userMemory = 0;
    std::vector<kmachine::Faults::Counts> m_faultCounts;
    std::vector<wdfsim::NodeId> m_nodes;
    std::optional<wdfsim::Registry> m_registry;
    kpool::Usage m_pool{};
    size_t m_handles = 0;
    size_t m_ports = 0;
};

}  // namespace korvafuzz
