// Progress of a long run on standard error. User mode, single thread.
#include "korva/progress.h"

#include <unistd.h>

#include <cstdio>

namespace korvatool {

namespace {
bool g_bForced = false;
}

void forceProgress() {
    g_bForced = true;
}

Progress::Progress(uint64_t milliseconds, bool always)
    : m_nTotal(milliseconds), m_bShown(false), m_bTerminal(isatty(STDERR_FILENO) != 0) {
    m_bShown = (m_bTerminal || g_bForced) && (milliseconds >= 10000 || (always && milliseconds > 0));
}

void Progress::at(uint64_t ms) {
    // Shown once per step crossed, for callers that report in uneven strides.
    const uint64_t step = m_bTerminal ? 1000 : 10000;
    if (!m_bShown || ms / step == m_nLast / step) return;
    m_nLast = ms;
    std::fprintf(stderr, "%skorva: streamed %llu s of %llu s%s", m_bTerminal ? "\r" : "",
                 static_cast<unsigned long long>(ms / step * step / 1000),
                 static_cast<unsigned long long>(m_nTotal / 1000), m_bTerminal ? "" : "\n");
    std::fflush(stderr);
    m_bDirty = m_bTerminal;
}

void Progress::done() {
    if (m_bDirty) std::fprintf(stderr, "\n");
    m_bDirty = false;
}

}  // namespace korvatool
