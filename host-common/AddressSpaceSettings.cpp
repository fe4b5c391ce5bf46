#include "host-common/AddressSpaceSettings.h"

namespace tavoro::emulation {

AddressSpaceSettings& getAddressSpaceSettings() {
    static AddressSpaceSettings settings;
    return settings;
}

}  // namespace tavoro::emulation
