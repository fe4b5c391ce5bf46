/*
 * Maps each extension name to a row number shared by kFunctions and the per-version tables.
 * initClientFuncs() fills one version's table from its translator. A wrapper can then pass its row
 * to entryOfCurrentContext(), which picks the table by the calling thread's context.
 */
#include "stream-servers/gl/glestranslator/EGL/ClientAPIExts.h"

#include <atomic>
#include <cstring>

#include "stream-servers/gl/glestranslator/EGL/EglContext.h"
#include "stream-servers/gl/glestranslator/EGL/ThreadInfo.h"

namespace ClientAPIExts {
namespace {

// Written once per version under the global info lock, read by the wrappers without a lock.
std::atomic<void*> s_tables[kTableCount][kFunctionCount];

}  // namespace

void* getProcAddress(const char* name) {
    if (!name) return nullptr;
    for (const FunctionRow& row : kFunctions) {
        if (std::strcmp(name, row.name) == 0) return row.wrapper;
    }
    return nullptr;
}

void initClientFuncs(const GLESiface* iface, int index) {
    if (index < 0 || index >= kTableCount) return;
    std::atomic<void*>* table = s_tables[index];
    for (int row = 0; row < kFunctionCount; ++row) {
        table[row].store(nullptr, std::memory_order_relaxed);
    }
    // A null iface or a null lookup leaves the whole table null.
    for (int row = 0; row < kFunctionCount; ++row) {
        void* fn = iface && iface->getProcAddress ? iface->getProcAddress(kFunctions[row].name)
                                                  : nullptr;
        // Pairs with the acquire load in entryOfCurrentContext(): a thread that sees the pointer
        // also sees what was written before it was stored.
        table[row].store(fn, std::memory_order_release);
    }
}

void* entryOfCurrentContext(int row) {
    const std::shared_ptr<EglContext>& context = getThreadInfo()->eglContext;
    if (!context || row < 0 || row >= kFunctionCount) return nullptr;
    const int index = static_cast<int>(context->version()) - 1;
    if (index < 0 || index >= kTableCount) return nullptr;
    return s_tables[index][row].load(std::memory_order_acquire);
}

}  // namespace ClientAPIExts
