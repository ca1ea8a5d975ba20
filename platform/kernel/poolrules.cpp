// The machine's rules on pool use: allocation IRQL, no-allocation regions, injected failures,
// misuse as verifier violations, and the pool owners' checks (blocks outstanding of a tag since
// the machine was created). Any IRQL, any thread.
#include "poolrules.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>

#include "control/faults.h"
#include "control/machine.h"
#include "control/verifier.h"

namespace kpool {
namespace {

// The key the pool attaches to a machine by.
const int g_poolService = 0;

// Blocks outstanding when the pool was first used on this machine belong to no owner of it.
void attach(kmachine::Machine& m) {
    if (m.serviceAttached(&g_poolService)) return;
    m.attachService(
        &g_poolService,
        [&m] {
            auto baseline = std::make_shared<std::unordered_set<uint64_t>>();
            for (const Block& b : outstandingBlocks()) baseline->insert(b.sequence);
            m.verifier().setPoolInspector([baseline](ULONG tag) -> std::string {
                std::vector<Block> leaked;
                for (const Block& b : outstandingBlocks())
                    if (b.tag == tag && !baseline->count(b.sequence)) leaked.push_back(b);
                if (leaked.empty()) return {};
                std::string objects =
                    std::to_string(leaked.size()) + " block(s) of tag " + tagText(tag) + " outstanding:";
                size_t shown = 0;
                for (const Block& b : leaked) {
                    if (++shown > 8) {
                        objects += " ...";
                        break;
                    }
                    objects += " #" + std::to_string(b.sequence) + " (" + std::to_string(b.bytes) + " bytes)";
                }
                return objects;
            });
        },
        {});
}

}  // namespace

bool machineAllows(const Request& r) {
    kmachine::Machine* m = kmachine::Machine::currentOrNull();
    if (m == nullptr) return true;
    attach(*m);
    using kmachine::Rule;
    // Paged pool may fault its pages in, which only a thread at APC_LEVEL or below can wait for.
    (void)kmachine::requireMaxIrql(r.type == PagedPool ? KIRQL(APC_LEVEL) : KIRQL(DISPATCH_LEVEL),
                                   "ExAllocatePoolWithTag");
    if (kmachine::currentIrql() >= DISPATCH_LEVEL && m->verifier().inNoAllocationRegion())
        kmachine::verify(Rule::AllocationInNoAllocationRegion, "ExAllocatePoolWithTag",
                         "tag " + tagText(r.tag) + ", " + std::to_string(r.bytes) + " bytes");
    return !m->faults().shouldFail(kmachine::FaultPoint{"pool", r.tag, r.bytes, {}});
}

void machineReport(const Error& e) {
    if (kmachine::Machine::currentOrNull() == nullptr) return;
    using kmachine::Rule;
    Rule rule = e.kind == ErrorKind::DoubleFree ? Rule::PoolDoubleFree
                : e.kind == ErrorKind::WrongTag ? Rule::PoolWrongTag
                                                : Rule::PoolBadFree;
    char address[32];
    std::snprintf(address, sizeof address, "%p", e.address);
    std::string objects = std::string("block ") + address + ", tag given " + tagText(e.tagGiven);
    if (e.tagAllocated) objects += ", allocated with " + tagText(e.tagAllocated);
    if (e.bytes) objects += ", " + std::to_string(e.bytes) + " bytes";
    kmachine::verify(rule, "ExFreePoolWithTag", objects);
}

}  // namespace kpool
