/*
 * Carries texture snapshots through a map in memory instead of a file. Saver and loader share
 * ownership of the map, so a loader given the same one finds what the saver stored, even after the
 * saver is gone. The loader's lock covers its own lookups, its count and its thread, but not the
 * saver's writes, so storing must be finished before another thread reads.
 */
#pragma once

// In-memory stand-ins for the monitor's texture saver and loader: the saver keeps each
// texture's bytes under its name, the loader reads them back and keeps the loader thread it is
// handed.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/MemStream.h"
#include "base/Thread.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

namespace nimbrel::test {

using TextureFiles = std::map<uint32_t, std::vector<char>>;

class MemTextureSaver : public tavoro::snapshot::ITextureSaver {
public:
    explicit MemTextureSaver(std::shared_ptr<TextureFiles> files) : m_files(std::move(files)) {}
    void storeTexture(uint32_t name, const Saver& saver) override {
        tavoro::base::MemStream stream;
        Buffer scratch;
        saver(&stream, &scratch);
        std::vector<char> bytes(static_cast<size_t>(stream.bufferedBytes()));
        stream.read(bytes.data(), bytes.size());
        (*m_files)[name] = std::move(bytes);
        // Counts calls, not names: storing one name twice replaces its bytes and still adds 2.
        ++stored;
    }
    int stored = 0;

private:
    std::shared_ptr<TextureFiles> m_files;
};

class MemTextureLoader : public tavoro::snapshot::ITextureLoader {
public:
    explicit MemTextureLoader(std::shared_ptr<TextureFiles> files, bool opens = true)
        : m_files(std::move(files)), m_opens(opens) {}
    ~MemTextureLoader() override {
        // The loader thread goes with the loader, after it has ended.
        std::shared_ptr<tavoro::base::InterruptibleThread> thread = takeThread();
        // Waits without holding `m_lock`, since a thread still inside `readTexture` needs that
        // lock to finish.
        if (thread) thread->wait();
    }
    bool open() override { return m_opens; }
    void readTexture(uint32_t name, const Loader& loader) override {
        std::vector<char> bytes;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Counted before the lookup, so a name that is not in the map adds to the count
            // although its callback is not run.
            ++reads;
            auto found = m_files->find(name);
            if (found == m_files->end()) return;
            // A copy, so the callback runs outside the lock and the stored bytes remain for
            // another read.
            bytes = found->second;
        }
        tavoro::base::MemStream stream{std::move(bytes)};
        loader(&stream);
    }
    void adoptLoaderThread(std::shared_ptr<tavoro::base::InterruptibleThread> thread) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_thread = std::move(thread);
    }
    std::shared_ptr<tavoro::base::InterruptibleThread> takeThread() {
        std::lock_guard<std::mutex> guard(m_lock);
        // The move leaves `m_thread` null, so a thread is handed out once and a second call gets
        // null.
        return std::move(m_thread);
    }
    int readCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return reads;
    }

private:
    std::mutex m_lock;
    std::shared_ptr<TextureFiles> m_files;
    bool m_opens;
    int reads = 0;
    std::shared_ptr<tavoro::base::InterruptibleThread> m_thread;
};

}  // namespace nimbrel::test
