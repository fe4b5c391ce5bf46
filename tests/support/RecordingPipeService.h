/*
 * Builds pipes that move no data and writes what the framework asks into a log that the test owns.
 * A created pipe carries a state string, saves it with writeString, and load reads it back with
 * readString, so the log shows whether a snapshot round trip kept it. The log has no lock, so
 * calls and the test's reads must not overlap between threads.
 */
#pragma once

// A pipe service for the framework tests that records what the framework asks of it: the pipes
// it creates (with their arguments and open flags), the service-list calls with what their
// streams held, and the pipes it loads. Its pipes save a short text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "host-common/TavoroPipe.h"

namespace nimbrel::testing {

struct PipeServiceLog {
    struct Created {
        std::string service;
        std::optional<std::string> args;  // nullopt: null args
        int32_t openFlags;
        bool loaded;
        std::string state;  // what a loaded pipe read back
    };
    struct ListCall {
        std::string service;
        std::string what;                   // "preLoad", "postLoad", "preSave", "postSave"
        std::optional<std::string> stream;  // nullopt: a null stream; else its unread bytes
    };
    std::vector<Created> created;
    std::vector<ListCall> listCalls;
};

// Lives on the heap: handleGuestClose deletes the object, so nothing may touch it after that call.
class RecordingPipe final : public tavoro::TavoroPipe {
public:
    RecordingPipe(void* hwPipe, Service* service, std::string args, std::string state)
        : TavoroPipe(hwPipe, service, std::move(args)), state(std::move(state)) {}
    void handleGuestClose(int32_t) override { delete this; }
    uint32_t handleGuestPoll() override { return tavoro::kPipePollOut; }
    int handleGuestRecv(tavoro::TavoroPipeBuffer*, int) override { return tavoro::kPipeErrorIo; }
    int handleGuestSend(const tavoro::TavoroPipeBuffer*, int, tavoro::TavoroPipe**) override {
        return 0;
    }
    void handleGuestWakeRequest(uint32_t) override {}
    void saveToStream(tavoro::base::Stream* stream) override { stream->writeString(state); }

    std::string state;
};

class RecordingPipeService final : public tavoro::TavoroPipe::Service {
public:
    RecordingPipeService(std::string name, PipeServiceLog* log, bool loadable = true,
                         std::string listState = {})
        : Service(std::move(name)), mLog(log), mLoadable(loadable), mListState(listState) {}

    tavoro::TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) override {
        // A refused create returns before the log is touched, so it leaves no entry.
        if (failCreate) return nullptr;
        mLog->created.push_back({name(), optionalArgs(args), openFlags, false, {}});
        // A service named "a" gives its pipe the state "state of a". Null args reach the pipe as
        // an empty string; the log alone keeps the difference.
        return new RecordingPipe(hwPipe, this, args ? args : "", "state of " + name());
    }
    void preLoad(tavoro::base::Stream* stream) override { list("preLoad", stream); }
    void postLoad(tavoro::base::Stream* stream) override { list("postLoad", stream); }
    void preSave(tavoro::base::Stream* stream) override { save("preSave", stream); }
    void postSave(tavoro::base::Stream* stream) override { save("postSave", stream); }
    bool supportsLoad() const override { return mLoadable; }
    tavoro::TavoroPipe* load(void* hwPipe, const char* args,
                             tavoro::base::Stream* stream) override {
        std::string state;
        // Takes back the one string that saveToStream wrote; a failed read yields no pipe and no
        // log entry.
        if (!stream->readString(&state)) return nullptr;
        mLog->created.push_back({name(), optionalArgs(args), 0, true, state});
        return new RecordingPipe(hwPipe, this, args ? args : "", state);
    }

    bool failCreate = false;

private:
    static std::optional<std::string> optionalArgs(const char* args) {
        return args ? std::optional<std::string>(args) : std::nullopt;
    }
    // Reads to the end of the stream, so the log shows all that was left in it: an empty stream
    // gives an empty string, a null one nullopt.
    void list(const char* what, tavoro::base::Stream* stream) {
        std::optional<std::string> bytes;
        if (stream) {
            std::string all;
            char c;
            while (stream->read(&c, 1) == 1) all.push_back(c);
            bytes = all;
        }
        mLog->listCalls.push_back({name(), what, bytes});
    }
    void save(const char* what, tavoro::base::Stream* stream) {
        // Written raw, with no length in front, and list() takes it back by reading to the end;
        // the stream must not be null here.
        stream->write(mListState.data(), mListState.size());
        mLog->listCalls.push_back({name(), what, mListState});
    }

    // Not owned; must outlive the service.
    PipeServiceLog* mLog;
    bool mLoadable;
    std::string mListState;
};

}  // namespace nimbrel::testing
