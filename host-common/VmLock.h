#pragma once

namespace tavoro {

// The monitor's VM lock, as the host side sees it: device models may be touched only by a thread
// that holds it. The library only asks whether the calling thread holds it; taking and releasing
// it is the monitor's business.
class VmLock {
public:
    virtual ~VmLock() = default;
    virtual bool isLockedBySelf() const = 0;
};

}  // namespace tavoro
