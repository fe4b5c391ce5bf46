#include "host-common/AsgSettings.h"

namespace tavoro::emulation::asg {

AsgSettings& getAsgSettings() {
    static AsgSettings settings;
    return settings;
}

}  // namespace tavoro::emulation::asg
