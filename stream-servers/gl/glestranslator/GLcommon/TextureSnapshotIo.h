#pragma once

// Where a snapshot keeps the contents of the textures it saves: the monitor stores each texture
// under its global name through a texture saver and reads it back through a texture loader.
// Both are the monitor's; the library only calls them.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tavoro::base {
class Stream;
class InterruptibleThread;
}  // namespace tavoro::base

namespace tavoro::snapshot {

class ITextureSaver {
public:
    using Buffer = std::vector<uint8_t>;
    using Saver = std::function<void(tavoro::base::Stream*, Buffer*)>;

    // Calls `saver` with the stream into which the texture `name` is written, and a scratch
    // buffer.
    virtual void storeTexture(uint32_t name, const Saver& saver) = 0;
    virtual ~ITextureSaver() = default;
};

class ITextureLoader {
public:
    using Loader = std::function<void(tavoro::base::Stream*)>;

    // True when the saved texture data can be read.
    virtual bool open() = 0;
    // Calls `loader` with the stream from which the texture `name` is read.
    virtual void readTexture(uint32_t name, const Loader& loader) = 0;
    // Takes a reference to the thread that loads the textures in the background.
    virtual void adoptLoaderThread(std::shared_ptr<tavoro::base::InterruptibleThread> thread) = 0;
    virtual ~ITextureLoader() = default;
};

using ITextureSaverPtr = std::shared_ptr<ITextureSaver>;
using ITextureLoaderPtr = std::shared_ptr<ITextureLoader>;
using ITextureLoaderWPtr = std::weak_ptr<ITextureLoader>;

}  // namespace tavoro::snapshot
