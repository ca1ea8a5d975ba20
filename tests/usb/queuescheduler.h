// A plain deterministic event queue standing in for the machine, and a transfer record with
// its own buffer and packets, for the tests that drive the bus directly.
#pragma once

#include <map>
#include <vector>

#include "control/bus.h"
#include "testdevice.h"

namespace usbtest {

using simusb::Transfer;

// Deterministic event queue: equal times run in posting order.
class QueueScheduler final : public simusb::Scheduler {
  public:
    int64_t now() const override { return m_now; }
    uint64_t post(int64_t at, const char*, std::function<void()> fn) override {
        const uint64_t id = ++m_next;
        m_events.emplace(std::make_pair(std::max(at, m_now), id), std::move(fn));
        return id;
    }
    void cancel(uint64_t id) override {
        for (auto it = m_events.begin(); it != m_events.end(); ++it)
            if (it->first.second == id) {
                m_events.erase(it);
                return;
            }
    }
    void runUntil(int64_t t) {
        while (!m_events.empty() && m_events.begin()->first.first <= t) {
            auto node = m_events.extract(m_events.begin());
            m_now = node.key().first;
            node.mapped()();
        }
        m_now = std::max(m_now, t);
    }
    void runAll() { runUntil(m_now + 10 * simusb::kFrameTime * 1000); }

  private:
    int64_t m_now = 0;
    uint64_t m_next = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_events;
};

// A transfer with room for its data and packets, counting its completions.
struct Xfer {
    Transfer t;
    Bytes data;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
    int completions = 0;
    int64_t completedAt = -1;
    QueueScheduler* sched = nullptr;

    static void done(Transfer&, void* self) {
        auto* x = static_cast<Xfer*>(self);
        ++x->completions;
        x->completedAt = x->sched->now();
    }
    void bind(QueueScheduler& s) {
        sched = &s;
        t.buffer = data.data();
        t.length = static_cast<uint32_t>(data.size());
        t.done = &Xfer::done;
        t.context = this;
    }
    // Equal packets of `size` bytes.
    void iso(QueueScheduler& s, uint8_t endpoint, uint32_t startFrame, uint32_t count, uint32_t size) {
        data.assign(size_t{count} * size, 0);
        packets.assign(count, USBD_ISO_PACKET_DESCRIPTOR{0, 0, -1});
        for (uint32_t i = 0; i < count; ++i) packets[i] = {i * size, size, -1};
        bind(s);
        t.type = Transfer::Type::Iso;
        t.endpoint = endpoint;
        t.startFrame = startFrame;
        t.packets = packets.data();
        t.numPackets = count;
    }
    void bulk(QueueScheduler& s, uint8_t endpoint, Bytes bytes) {
        data = std::move(bytes);
        bind(s);
        t.type = Transfer::Type::Bulk;
        t.endpoint = endpoint;
    }
    void control(QueueScheduler& s, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length) {
        data.assign(length, 0);
        bind(s);
        t.type = Transfer::Type::Control;
        t.setup = {type, request, value, index, length};
    }
};

}  // namespace usbtest
