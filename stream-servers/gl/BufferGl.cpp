#include "stream-servers/gl/BufferGl.h"

#include <cstring>
#include <optional>

#include "stream-servers/gl/DisplaySurfaceGl.h"

namespace nimbrel {

namespace {

// Without a helper (no GL emulation: the bytes live in Vulkan alone) there is no context to bind.
class OptionalContextBind {
public:
    explicit OptionalContextBind(ContextHelper* helper) {
        if (helper) mBind.emplace(helper);
    }
    bool isOk() const { return !mBind || mBind->isOk(); }

private:
    std::optional<ScopedContextBind> mBind;
};

}  // namespace

std::unique_ptr<BufferGl> BufferGl::create(uint64_t size, uint32_t handle,
                                           ContextHelper* helper) {
    OptionalContextBind bind(helper);
    if (!bind.isOk()) return nullptr;
    return std::unique_ptr<BufferGl>(new BufferGl(size, handle, helper));
}

void BufferGl::read(uint64_t offset, uint64_t size, void* destination) {
    (void)offset;
    OptionalContextBind bind(mHelper);
    if (destination && size) std::memset(destination, 0, size_t(size));
}

void BufferGl::subUpdate(uint64_t offset, uint64_t size, const void* source) {
    (void)offset, (void)size, (void)source;
    OptionalContextBind bind(mHelper);
}

}  // namespace nimbrel
