#include "base/HangEventMetadata.h"

#include "base/Log.h"
#include "base/Thread.h"

namespace cindra {

HangEventMetadata::HangEventMetadata(const char* file, const char* function, const char* msg,
                                     int32_t line, int32_t hangType,
                                     std::unique_ptr<HangAnnotations> annotations)
    : file(file),
      function(function),
      msg(msg),
      line(line),
      threadId(tavoro::base::currentThreadId()),
      data(std::move(annotations)),
      hangType(hangType) {}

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
