#pragma once

// A renderer for the host pipe tests: real render channels, whose render threads run over the
// fake decoders of FakeRenderThreadServices, and a record of the process resources the pipes ask
// for. Installs itself as the pipes' renderer for its lifetime.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stream-servers/PipeRendererServices.h"
#include "stream-servers/RenderChannelImpl.h"

namespace nimbrel::testing {

class FakePipeRenderer : public cindra::PipeRendererServices {
public:
    FakePipeRenderer();
    // Stops every channel from the host side and waits for their threads.
    ~FakePipeRenderer() override;

    bool hasRenderer() override { return present.load(); }
    std::shared_ptr<cindra::RenderChannel> createRenderChannel(
        tavoro::base::Stream* loadStream) override;
    void resumeAll() override;
    void createGraphicsProcessResources(uint64_t puid) override;
    void cleanupProcGLObjects(uint64_t puid) override;

    // Pauses every render thread and channel, as the renderer does before a save.
    void pauseAll();
    // The renderer shuts a connection down from the host side.
    void stopFromHost(size_t channelIndex);
    std::shared_ptr<cindra::RenderChannelImpl> channel(size_t index);
    size_t channelCount();
    std::vector<uint64_t> createdProcesses();
    std::vector<uint64_t> cleanedProcesses();

    std::atomic<int> resumes{0};
    // While false, the pipes see no renderer.
    std::atomic<bool> present{true};
    // While false, createRenderChannel gives null.
    std::atomic<bool> acceptChannels{true};
    // When set, pipes get what it makes of each new channel (a decorator that counts calls).
    std::function<std::shared_ptr<cindra::RenderChannel>(std::shared_ptr<cindra::RenderChannelImpl>)>
        wrapChannel;

private:
    std::mutex mLock;
    std::vector<std::shared_ptr<cindra::RenderChannelImpl>> mChannels;
    std::vector<uint64_t> mCreated;
    std::vector<uint64_t> mCleaned;
};

}  // namespace nimbrel::testing
