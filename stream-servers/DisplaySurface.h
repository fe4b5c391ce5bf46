#pragma once

// A presentation target of a given size (in practice a sub-window) with the back-end object
// that presents into it, and the displays and compositors bound to it.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace nimbrel {

class DisplaySurface;

// The back-end's own surface object (a GL or a Vulkan surface).
class DisplaySurfaceImpl {
public:
    virtual ~DisplaySurfaceImpl() = default;
};

// Something that draws into at most one surface at a time and hears about its changes.
class DisplaySurfaceUser {
public:
    DisplaySurfaceUser() = default;
    // Fatal while still bound.
    virtual ~DisplaySurfaceUser();
    DisplaySurfaceUser(const DisplaySurfaceUser&) = delete;
    DisplaySurfaceUser& operator=(const DisplaySurfaceUser&) = delete;

    // Fatal while another surface is bound.
    void bindToSurface(DisplaySurface* surface);
    // Tells the user first, also when nothing is bound.
    void unbindFromSurface();
    const DisplaySurface* getBoundSurface() const { return mBoundSurface; }

protected:
    virtual void onSurfaceBound(DisplaySurface* surface) = 0;
    virtual void onSurfaceUpdated(DisplaySurface* surface) = 0;
    virtual void onSurfaceUnbound() = 0;

private:
    friend class DisplaySurface;
    DisplaySurface* mBoundSurface = nullptr;
};

class DisplaySurface {
public:
    DisplaySurface(uint32_t width, uint32_t height, std::unique_ptr<DisplaySurfaceImpl> impl);
    // Fatal while users are bound.
    ~DisplaySurface();
    DisplaySurface(const DisplaySurface&) = delete;
    DisplaySurface& operator=(const DisplaySurface&) = delete;

    uint32_t getWidth() const;
    uint32_t getHeight() const;
    // Stores the size, then tells every bound user (also when it did not change).
    void updateSize(uint32_t width, uint32_t height);
    DisplaySurfaceImpl* getImpl() const { return mImpl.get(); }

private:
    friend class DisplaySurfaceUser;
    void addUser(DisplaySurfaceUser* user);
    void removeUser(DisplaySurfaceUser* user);

    mutable std::mutex mParamsLock;
    uint32_t mWidth;
    uint32_t mHeight;
    std::unique_ptr<DisplaySurfaceImpl> mImpl;
    std::unordered_set<DisplaySurfaceUser*> mBoundUsers;
};

// The base of the GL and Vulkan displays.
class Display : public DisplaySurfaceUser {
public:
    // What a post of the Vulkan display gives back.
    struct PostResult {
        bool success = false;                // the post took place
        std::shared_future<void> completion;  // ready once the display is done with the image
    };
};

}  // namespace nimbrel
