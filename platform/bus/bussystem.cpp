// The bus joined to the simulated PnP manager: arrivals reported and started, removals
// reported as surprise removals. Machine thread, PASSIVE_LEVEL.
#include "control/system.h"
#include "busstate.h"

namespace simusb {

void Bus::connectSystem(wdfsim::System& system, bool autoStart) {
    State& s = *m_state;
    onArrival = [&s, &system, autoStart](PortId port, const std::u16string& hardwareId) {
        const std::string number = std::to_string(port);
        const std::u16string instance = hardwareId + u"\\" + std::u16string(number.begin(), number.end());
        const wdfsim::NodeId node = system.reportDevice(instance, {hardwareId});
        s.portOfNode[node] = port;
        // A failing start is the driver's outcome; the system records it for the test.
        if (autoStart) (void)system.start(node);
    };
    onRemoval = [&s, &system](PortId port) {
        for (auto it = s.portOfNode.begin(); it != s.portOfNode.end(); ++it) {
            if (it->second != port) continue;
            const wdfsim::NodeId node = it->first;
            s.portOfNode.erase(it);
            system.surpriseRemove(node);
            return;
        }
    };
}

PortId Bus::portOfNode(size_t node) const {
    auto it = m_state->portOfNode.find(node);
    return it == m_state->portOfNode.end() ? 0 : it->second;
}

void Bus::bindNode(size_t node, PortId port) {
    m_state->portOfNode[node] = port;
}

}  // namespace simusb
