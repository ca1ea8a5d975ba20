// What a fuzz target's machine must return to after every input, for the targets that bring a
// machine up once and feed it every input: taken once after the bring-up, then every input is
// followed by a reset of what an input may leave armed (fault rules, recorded pool errors, the
// debug log) and a check that the rest is as it was: the framework objects of every type, the
// pool's blocks and bytes over all tags, the handles of the application process and the bus's
// port records. Any difference aborts with what differed. Machine thread, between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "check.h"
#include "control/bus.h"
#include "control/debug.h"
#include "control/faults.h"
#include "control/framework.h"
#include "control/machine.h"
#include "control/pool.h"
#include "control/process.h"

namespace korvafuzz {

class MachineState {
  public:
    // After the bring-up: what every input must leave behind.
    void take() {
        m_objects = wdfsim::liveObjects();
        m_pool = kpool::outstandingTotal();
        m_handles = handles();
        m_ports = ports();
    }

    // After an input: the rules and records an input may leave are cleared, then the rest is
    // compared with the bring-up's.
    void resetAndCheck() const {
        if (kmachine::Machine* m = kmachine::Machine::currentOrNull()) m->faults().clearAll();
        kpool::clearErrors();
        kdebug::clear();

        const wdfsim::LiveObjects now = wdfsim::liveObjects();
        for (size_t t = 0; t < wdfsim::kObjectTypeCount; ++t) {
            if (now.byType[t] == m_objects.byType[t]) continue;
            std::fprintf(stderr,
                         "framework objects of type %zu: %zu after the input, %zu after the bring-up\n", t,
                         now.byType[t], m_objects.byType[t]);
            check(false, "an input left framework objects behind");
        }
        const kpool::Usage pool = kpool::outstandingTotal();
        if (pool != m_pool)
            std::fprintf(stderr,
                         "pool: %llu blocks, %llu bytes after the input; %llu, %llu after the bring-up\n",
                         (unsigned long long)pool.blocks, (unsigned long long)pool.bytes,
                         (unsigned long long)m_pool.blocks, (unsigned long long)m_pool.bytes);
        check(pool == m_pool, "an input left pool blocks behind");
        check(handles() == m_handles, "an input left handles open in the application process");
        // A device unplugged by the input leaves its port's record until the next plug.
        check(ports() <= m_ports + 1, "the bus keeps the ports of devices that are gone");
    }

  private:
    static size_t handles() {
        const kmachine::Process* p = kmachine::currentProcess();
        return p != nullptr ? p->handleCount() : 0;
    }
    static size_t ports() {
        const simusb::Bus* b = simusb::Bus::current();
        return b != nullptr ? b->portsHeld() : 0;
    }

    wdfsim::LiveObjects m_objects{};
    kpool::Usage m_pool{};
    size_t m_handles = 0;
    size_t m_ports = 0;
};

}  // namespace korvafuzz
