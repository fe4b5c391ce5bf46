/*
 * Ties a scope to one task of a health monitor: the constructors start the task through begin()
 * and the destructor ends it. The link between nested scopes is a thread-local stack of task ids
 * per monitor, whose top is the parent of the next task. Construction pushes an id and destruction
 * pops it, so watchdogs must end in reverse order on the thread that made them. The builder
 * gathers metadata, timeout and callback first, then moves them into a watchdog.
 */
#include "base/HealthWatchdog.h"

#include <unordered_map>
#include <vector>

#include "base/Log.h"
#include "base/Thread.h"

namespace cindra {
namespace {

using IdStack = std::vector<uint64_t>;

// This thread's stack of live watchdog task ids for one monitor.
IdStack& threadStackFor(const void* monitor) {
    thread_local std::unordered_map<const void*, IdStack> stacks;
    // Nearly every thread watches with one monitor: remember the last stack (map entries stay
    // where they are while the map grows), in plain words found in one step.
    struct LastStack {
        const void* monitor = nullptr;
        IdStack* stack = nullptr;
    };
    thread_local LastStack last;
    // The stack test covers the first call on a thread, when a null monitor argument would
    // otherwise match the initial null key and a null stack would be dereferenced.
    if (!last.stack || last.monitor != monitor) {
        last.stack = &stacks[monitor];
        last.monitor = monitor;
    }
    return *last.stack;
}

}  // namespace

HealthWatchdog::HealthWatchdog(HealthMonitorRef monitor,
                               std::unique_ptr<HangEventMetadata> metadata,
                               std::optional<OnHangCallback> onHangCallback, uint32_t timeoutMs)
    : mMonitor(monitor), mOriginThreadId(tavoro::base::currentThreadId()) {
    // Without a monitor mTaskId stays absent, which makes the destructor return early on whatever
    // thread it runs.
    if (!mMonitor) return;
    // The parameter keeps owning the record, whose contents are moved out during the call; the
    // pointer may be null.
    begin(metadata.get(), onHangCallback ? std::move(*onHangCallback) : OnHangCallback(),
          timeoutMs);
}

HealthWatchdog::HealthWatchdog(HealthMonitorRef monitor, HangEventMetadata&& metadata,
                               std::optional<OnHangCallback> onHangCallback, uint32_t timeoutMs)
    : mMonitor(monitor), mOriginThreadId(tavoro::base::currentThreadId()) {
    if (!mMonitor) return;
    begin(&metadata, onHangCallback ? std::move(*onHangCallback) : OnHangCallback(), timeoutMs);
}

HealthWatchdog::HealthWatchdog(HealthMonitorRef monitor, HangEventMetadata&& metadata,
                               OnHangCallback&& onHangCallback, uint32_t timeoutMs)
    : mMonitor(monitor), mOriginThreadId(tavoro::base::currentThreadId()) {
    if (!mMonitor) return;
    begin(&metadata, std::move(onHangCallback), timeoutMs);
}

void HealthWatchdog::begin(HangEventMetadata* metadata, OnHangCallback&& onHangCallback,
                           uint32_t timeoutMs) {
    IdStack& stack = threadStackFor(mMonitor.key());
    mStack = &stack;
    // Read before the push, or the task would name itself as parent. With ids 0 and 1: the outer
    // watchdog finds an empty stack and passes kNoParent, then the stack is [0]; the inner one
    // passes 0, then it is [0, 1].
    const uint64_t parent = stack.empty() ? HealthMonitorRef::kNoParent : stack.back();
    mTaskId = mMonitor.beginTask(metadata, std::move(onHangCallback), timeoutMs, parent);
    stack.push_back(*mTaskId);
}

HealthWatchdog::~HealthWatchdog() {
    if (!mTaskId) return;
    mMonitor.endTask(*mTaskId);
    checkedStackPop();
}

void HealthWatchdog::checkedStackPop() {
    // Must come before mStack is used: it points into the creating thread's storage, which is gone
    // once that thread exits.
    if (tavoro::base::currentThreadId() != mOriginThreadId) {
        NIMBREL_FATAL_GENERIC() << "HealthWatchdog destructor thread does not match origin. "
                                   "Destructor must be called on the same thread.";
    }
    // On the creating thread: the stack it pushed to.
    IdStack& stack = *mStack;
    if (stack.empty()) {
        NIMBREL_FATAL_GENERIC() << "HealthWatchdog thread local stack is empty!";
    }
    // With the stack at [0, 1], ending watchdog 0 first finds 1 on top and is fatal.
    if (stack.back() != *mTaskId) {
        NIMBREL_FATAL_GENERIC() << "HealthWatchdog id " << *mTaskId
                                << " does not match top of stack: " << stack.back();
    }
    stack.pop_back();
}

void touchInnermostWatchdog(HealthMonitorRef monitor) {
    if (!monitor) return;
    const IdStack& stack = threadStackFor(monitor.key());
    if (!stack.empty()) monitor.touchTask(stack.back());
}

HealthWatchdogBuilder::HealthWatchdogBuilder(HealthMonitorRef monitor, const char* file,
                                             const char* function, const char* message,
                                             int32_t line)
    : mMonitor(monitor),
      mMetadata(std::make_unique<HangEventMetadata>(file, function, message, line,
                                                    kHangTypeOther)) {}

HealthWatchdogBuilder::HealthWatchdogBuilder(HealthMonitorRef monitor, HangEventMetadata metadata,
                                             uint32_t timeoutMs)
    : mMonitor(monitor),
      mMetadata(std::make_unique<HangEventMetadata>(std::move(metadata))),
      mTimeoutMs(timeoutMs) {}

HealthWatchdogBuilder& HealthWatchdogBuilder::setHangType(int32_t hangType) {
    // build() moves the record out, so a call after it finds mMetadata null and changes nothing.
    if (mMonitor && mMetadata) mMetadata->hangType = hangType;
    return *this;
}

HealthWatchdogBuilder& HealthWatchdogBuilder::setTimeoutMs(uint32_t timeoutMs) {
    if (mMonitor) mTimeoutMs = timeoutMs;
    return *this;
}

HealthWatchdogBuilder& HealthWatchdogBuilder::setAnnotations(
    std::unique_ptr<HangAnnotations> annotations) {
    if (mMonitor && mMetadata) mMetadata->data = std::move(annotations);
    return *this;
}

HealthWatchdogBuilder& HealthWatchdogBuilder::setOnHangCallback(OnHangCallback callback) {
    if (mMonitor) mOnHangCallback = std::move(callback);
    return *this;
}

std::unique_ptr<HealthWatchdog> HealthWatchdogBuilder::build() {
    // Without a monitor this still returns a watchdog, never null, but one with no task id.
    return std::make_unique<HealthWatchdog>(mMonitor, std::move(mMetadata),
                                            std::move(mOnHangCallback), mTimeoutMs);
}

}  // namespace cindra
