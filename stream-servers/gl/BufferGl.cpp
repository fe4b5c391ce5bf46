#include "stream-servers/gl/BufferGl.h"

#include <cstring>

#include "stream-servers/gl/DisplaySurfaceGl.h"

namespace nimbrel {

std::unique_ptr<BufferGl> BufferGl::create(uint64_t size, uint32_t handle,
                                           ContextHelper* helper) {
    ScopedContextBind bind(helper);
    if (!bind.isOk()) return nullptr;
    return std::unique_ptr<BufferGl>(new BufferGl(size, handle, helper));
}

void BufferGl::read(uint64_t offset, uint64_t size, void* destination) {
    (void)offset;
    ScopedContextBind bind(mHelper);
    if (destination && size) std::memset(destination, 0, size_t(size));
}

void BufferGl::subUpdate(uint64_t offset, uint64_t size, const void* source) {
    (void)offset, (void)size, (void)source;
    ScopedContextBind bind(mHelper);
}

}  // namespace nimbrel
