#pragma once

// A stand-in for the renderer facade's forwarders that the monitor's window and tear-down
// exports call: each call is recorded as one line, in order, and a test may run a hook inside
// the finish step.

#include <functional>
#include <string>
#include <vector>

namespace nimbrel::test {

// The lines recorded so far, e.g. "show 0 1 2 3 4 5 6 1.0 0.0 0 0", "hide 2", "mask 4 2",
// "finish", "stop 1".
std::vector<std::string> facadeCalls();
void clearFacadeCalls();
// Runs inside the next finish calls (empty: none).
void setFacadeFinishHook(std::function<void()> hook);

}  // namespace nimbrel::test
