/*
 * Hands real render channels to the pipes and keeps each one it made, so that a test can pause,
 * resume or stop it from the host side later. One mutex guards the channel list and the two
 * process-id records. A stopped channel stays in the list until destruction, so an index keeps
 * naming the same channel.
 */
#include "tests/support/FakePipeRenderer.h"

#include "stream-servers/RenderThread.h"

namespace nimbrel::testing {

FakePipeRenderer::FakePipeRenderer() { cindra::setPipeRendererServices(this); }

FakePipeRenderer::~FakePipeRenderer() {
    cindra::setPipeRendererServices(nullptr);
    std::vector<std::shared_ptr<cindra::RenderChannelImpl>> channels;
    {
        std::lock_guard<std::mutex> guard(mLock);
        channels.swap(mChannels);
    }
    for (auto& channel : channels) {
        // Resuming comes first, so that a thread still paused by pauseAll can run on and end. The
        // list was swapped out above, so mLock is free meanwhile.
        channel->renderThread()->resumeAfterSnapshot();
        channel->stopFromHost();
    }
}

std::shared_ptr<cindra::RenderChannel> FakePipeRenderer::createRenderChannel(
    tavoro::base::Stream* loadStream) {
    if (!acceptChannels.load()) {
        return nullptr;
    }
    auto channel = std::make_shared<cindra::RenderChannelImpl>(loadStream);
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The undecorated channel is recorded, so channel() and pauseAll reach the real one even
        // when the pipe gets a wrapper.
        mChannels.push_back(channel);
    }
    if (wrapChannel) {
        return wrapChannel(channel);
    }
    return channel;
}

void FakePipeRenderer::resumeAll() {
    ++resumes;
    std::lock_guard<std::mutex> guard(mLock);
    for (auto& channel : mChannels) {
        channel->renderThread()->resumeAfterSnapshot();
    }
}

void FakePipeRenderer::pauseAll() {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto& channel : mChannels) {
        channel->renderThread()->pauseForSnapshot();
    }
}

// channel() lets go of mLock before the stop begins, and throws std::out_of_range for an unknown
// index.
void FakePipeRenderer::stopFromHost(size_t channelIndex) { channel(channelIndex)->stopFromHost(); }

std::shared_ptr<cindra::RenderChannelImpl> FakePipeRenderer::channel(size_t index) {
    std::lock_guard<std::mutex> guard(mLock);
    return mChannels.at(index);
}

size_t FakePipeRenderer::channelCount() {
    std::lock_guard<std::mutex> guard(mLock);
    return mChannels.size();
}

void FakePipeRenderer::createGraphicsProcessResources(uint64_t puid) {
    std::lock_guard<std::mutex> guard(mLock);
    mCreated.push_back(puid);
}

void FakePipeRenderer::cleanupProcGLObjects(uint64_t puid) {
    std::lock_guard<std::mutex> guard(mLock);
    mCleaned.push_back(puid);
}

std::vector<uint64_t> FakePipeRenderer::createdProcesses() {
    std::lock_guard<std::mutex> guard(mLock);
    return mCreated;
}

std::vector<uint64_t> FakePipeRenderer::cleanedProcesses() {
    std::lock_guard<std::mutex> guard(mLock);
    return mCleaned;
}

}  // namespace nimbrel::testing
