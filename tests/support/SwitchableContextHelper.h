#pragma once

// A context helper that forwards to a real one, or behaves as one whose context cannot be made
// current while `fail` is set.

#include "stream-servers/gl/DisplaySurfaceGl.h"

namespace nimbrel::test {

class SwitchableContextHelper : public ContextHelper {
public:
    explicit SwitchableContextHelper(ContextHelper* real) : mReal(real) {}
    bool setupContext() override { return !fail && mReal->setupContext(); }
    void teardownContext() override { mReal->teardownContext(); }
    bool isBound() override { return !fail && mReal->isBound(); }
    bool isCurrent() override { return !fail && mReal->isCurrent(); }
    bool fail = false;

private:
    ContextHelper* mReal;
};

}  // namespace nimbrel::test
