// Progress of a long run on standard error: one line rewritten each simulated second on a
// terminal; nothing otherwise unless --progress asks for it, then a line every ten simulated
// seconds. Runs shorter than ten seconds show none. User mode, single thread.
#pragma once

#include <cstdint>

namespace korvatool {

// --progress: report on standard error also when it is not a terminal.
void forceProgress();

class Progress {
  public:
    // always: shown however short the run (the demo's display).
    explicit Progress(uint64_t milliseconds, bool always = false);
    void at(uint64_t ms);  // after each simulated millisecond
    void done();           // ends a rewritten line

  private:
    uint64_t m_nTotal;  // ms
    bool m_bShown;
    bool m_bTerminal;
    bool m_bDirty = false;  // a rewritten line waits for its newline
    uint64_t m_nLast = 0;   // ms last reported
};

}  // namespace korvatool
