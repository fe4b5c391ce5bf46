/*
 * Keeps both sides of a binding in step: the user's pointer to its surface and the surface's set
 * of users. Binding runs the user's hook, registers the user and then records the pointer;
 * unbinding runs the hook first and then undoes both. A size change is stored and then passed to
 * the users in the set.
 */
#include "stream-servers/DisplaySurface.h"

#include "base/Log.h"

namespace nimbrel {

DisplaySurfaceUser::~DisplaySurfaceUser() {
    if (mBoundSurface) {
        NIMBREL_FATAL_GENERIC()
            << "Failed to unbind a DisplaySurface before DisplaySurfaceUser destruction.";
    }
}

void DisplaySurfaceUser::bindToSurface(DisplaySurface* surface) {
    if (mBoundSurface) {
        NIMBREL_FATAL_GENERIC()
            << "Attempting to bind a DisplaySurface while another is already bound.";
    }
    // Inside this hook getBoundSurface() still gives null, and a size update does not reach this
    // user yet.
    onSurfaceBound(surface);
    surface->addUser(this);
    mBoundSurface = surface;
}

void DisplaySurfaceUser::unbindFromSurface() {
    // Runs before the pointer is cleared, so the hook can still reach the surface through
    // getBoundSurface().
    onSurfaceUnbound();
    if (mBoundSurface) {
        mBoundSurface->removeUser(this);
        mBoundSurface = nullptr;
    }
}

DisplaySurface::DisplaySurface(uint32_t width, uint32_t height,
                               std::unique_ptr<DisplaySurfaceImpl> impl)
    : mWidth(width), mHeight(height), mImpl(std::move(impl)) {}

DisplaySurface::~DisplaySurface() {
    if (!mBoundUsers.empty()) {
        NIMBREL_FATAL_GENERIC() << "DisplaySurface destroyed while there are still users!";
    }
}

uint32_t DisplaySurface::getWidth() const {
    std::lock_guard<std::mutex> hold(mParamsLock);
    return mWidth;
}

uint32_t DisplaySurface::getHeight() const {
    std::lock_guard<std::mutex> hold(mParamsLock);
    return mHeight;
}

void DisplaySurface::updateSize(uint32_t width, uint32_t height) {
    {
        std::lock_guard<std::mutex> hold(mParamsLock);
        mWidth = width;
        mHeight = height;
    }
    // The lock is released by now because hooks may call getWidth() or getHeight(), which take the
    // same non-recursive mutex.
    for (DisplaySurfaceUser* user : mBoundUsers) user->onSurfaceUpdated(this);
}

void DisplaySurface::addUser(DisplaySurfaceUser* user) { mBoundUsers.insert(user); }

void DisplaySurface::removeUser(DisplaySurfaceUser* user) { mBoundUsers.erase(user); }

}  // namespace nimbrel
