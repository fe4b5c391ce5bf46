#include "base/HangEventMetadata.h"

#include <mutex>
#include <unordered_set>

#include "base/Log.h"
#include "base/Thread.h"

namespace cindra {
namespace {

// Limits of the process-wide store of hang texts: texts come from guests.
constexpr size_t kMaxLastingTexts = 1024;
constexpr size_t kMaxLastingTextBytes = 256 * 1024;

}  // namespace

LastingHangText::LastingHangText(std::string_view text) {
    struct Store {
        std::mutex lock;
        std::unordered_set<std::string> texts;  // nodes stay where they are
        size_t bytes = 0;
    };
    static Store* store = new Store();  // lives for the process: callbacks may outlive statics
    {
        std::lock_guard<std::mutex> guard(store->lock);
        auto found = store->texts.find(std::string(text));
        if (found != store->texts.end()) {
            mText = &*found;
            return;
        }
        if (store->texts.size() < kMaxLastingTexts &&
            text.size() <= kMaxLastingTextBytes - store->bytes) {
            store->bytes += text.size();
            mText = &*store->texts.emplace(text).first;
            return;
        }
    }
    mOwned = std::make_shared<const std::string>(text);
    mText = mOwned.get();
}

void HangEventMetadata::mergeAnnotations(std::unique_ptr<HangAnnotations> annotations) {
    if (!data) {
        // Nothing to keep: the map is taken as it is, in its own order, as if it had been given
        // at construction.
        data = annotations ? std::move(annotations) : std::make_unique<HangAnnotations>();
        return;
    }
    if (!annotations) return;
    data->merge(*annotations);
}

void HangEventMetadata::log() const {
    auto s = [](const char* p) { return p ? p : ""; };
    ERR("Metadata:");
    ERR("\t file: %s", s(file));
    ERR("\t function: %s", s(function));
    ERR("\t line: %d", line);
    ERR("\t msg: %s", s(msg));
    ERR("\t thread: %d (0x%08x)", static_cast<int>(threadId), threadId);
    if (data) {
        ERR("\t Additional information:");
        for (const auto& [key, value] : *data) {
            ERR("\t \t %s: %s", key.c_str(), value.c_str());
        }
    }
}

}  // namespace cindra
