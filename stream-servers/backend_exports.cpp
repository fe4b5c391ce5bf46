// Translation unit of the backend shared library itself. The exported entry points live in the
// subsystem libraries linked into it; this file only anchors the target.
#include "base/Log.h"
