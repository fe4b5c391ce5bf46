#pragma once

// Arguments for any Vulkan command sent through the guest's encoder over live objects of the stub
// Vulkan library, and a watch on the driver entries that records, call by call, what each entry
// was given: handles and values as they are, pointers as present or not. What a watched entry
// should see follows from what the guest sent: the host handle of each box, the host object of
// each id (also as the first element of an array), the same values and counts, a pointer where
// the guest sent one, never an allocator.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderHostIds.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkHandleTypes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace nimbrel::test::stubargs {

template <class T>
constexpr bool kNonDispatchable = false;
#define STUBARGS_NON_DISPATCHABLE(Type, tag) \
    template <>                              \
    constexpr bool kNonDispatchable<Type> = true;
NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(STUBARGS_NON_DISPATCHABLE)
#undef STUBARGS_NON_DISPATCHABLE

template <class T>
constexpr bool kDispatchable =
    std::is_same_v<T, VkInstance> || std::is_same_v<T, VkPhysicalDevice> ||
    std::is_same_v<T, VkDevice> || std::is_same_v<T, VkQueue> ||
    std::is_same_v<T, VkCommandBuffer>;

// Host objects the guest holds as ids of the decoder, not as boxes.
template <class T>
constexpr bool kIdHandle =
    std::is_same_v<T, VkDeferredOperationKHR> || std::is_same_v<T, VkCuModuleNVX> ||
    std::is_same_v<T, VkCuFunctionNVX> || std::is_same_v<T, VkPerformanceConfigurationINTEL>;

template <class T>
constexpr bool kHandle = kDispatchable<T> || kNonDispatchable<T> || kIdHandle<T>;

template <class T, class = void>
constexpr bool kComplete = false;
template <class T>
constexpr bool kComplete<T, std::void_t<decltype(sizeof(T))>> = true;

// Elements behind every array argument; counts and sizes are 1, so each array carries one.
constexpr size_t kElements = 4;
constexpr size_t kOpaqueBytes = 4096;

// An array of handles the command reads.
template <class T>
constexpr bool kHandleArray = false;
template <class T>
constexpr bool kHandleArray<const T*> = kHandle<T>;

// One argument as a watched entry records it: a handle array as its first handle (0 when absent).
template <class T>
uint64_t word(T v) {
    if constexpr (kHandle<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (kHandleArray<T>) {
        return v ? word(*v) : 0;
    } else if constexpr (std::is_pointer_v<T>) {
        return v != nullptr;
    } else if constexpr (std::is_same_v<T, float>) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return static_cast<uint64_t>(v);
    } else {
        return 0;   // a structure by value
    }
}

// A pointer argument as its value, for values the decoder makes itself (opaque markers).
template <class T>
uint64_t rawWord(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        return word(v);
    }
}

// Live objects for one command: an instance, its physical device, a device with its queue and a
// command buffer in recording, made through the decoder state's handlers on the stub, and one
// boxed object of each non-dispatchable type, made as they are asked for. With `ids`, the objects
// the guest holds by id are ids the decoder handed out for host objects of their own.
class Arguments {
public:
    explicit Arguments(CommandHarness& h, bool ids = false) : mH(h), mIds(ids) {
        mPhysical = h.physicalDevice(h.instance);
        const std::vector<VkCommandBuffer> cbs = h.allocate(h.createPool(), 1);
        if (cbs.size() == 1 && h.begin(cbs[0]) == VK_SUCCESS) mCommandBuffer = cbs[0];
    }
    ~Arguments() {
        for (const auto& [id, host] : mIdHosts) zandle_vk::vkids::remove(idOwner(), id);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    bool ready() const { return mPhysical && mCommandBuffer; }

    template <class T>
    T make() {
        if constexpr (std::is_same_v<T, VkInstance>) {
            return mH.instance;
        } else if constexpr (std::is_same_v<T, VkPhysicalDevice>) {
            return mPhysical;
        } else if constexpr (std::is_same_v<T, VkDevice>) {
            return mH.device;
        } else if constexpr (std::is_same_v<T, VkQueue>) {
            return mH.queue;
        } else if constexpr (std::is_same_v<T, VkCommandBuffer>) {
            return mCommandBuffer;
        } else if constexpr (kIdHandle<T> && !kNonDispatchable<T>) {
            return mIds ? id<T>() : T{};
        } else if constexpr (kIdHandle<T>) {
            return mIds ? id<T>() : boxed<T>();   // without ids: a box, which no command takes
        } else if constexpr (kNonDispatchable<T>) {
            return boxed<T>();
        } else if constexpr (std::is_pointer_v<T>) {
            return pointer<T>();
        } else if constexpr (std::is_floating_point_v<T>) {
            return T(1);
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            return static_cast<T>(1);
        } else {
            return T{};
        }
    }

    // Fills each structure of type S the arguments point at after zeroing it: for the handles
    // Vulkan requires in the structure of a command.
    template <class S>
    void fill(std::function<void(S&)> f) {
        mFills[std::type_index(typeid(S))] = [f](void* s) { f(*static_cast<S*>(s)); };
    }

    // What a driver entry should be given for an argument the guest sent as `sent`.
    template <class T>
    uint64_t expected(T sent) const {
        if constexpr (std::is_same_v<T, const VkAllocationCallbacks*>) {
            return 0;
        } else if constexpr (kIdHandle<T>) {
            const auto it = mIdHosts.find(word(sent));
            return it == mIdHosts.end() ? 0 : it->second;
        } else if constexpr (kHandle<T>) {
            return word(unbox(sent));
        } else if constexpr (kHandleArray<T>) {
            return sent ? expected(*sent) : 0;
        } else {
            return word(sent);
        }
    }

    // The function table ids of the device are made on.
    const void* idOwner() const { return zandle_vk::dispatch_VkDevice(mH.device); }

private:
    template <class T>
    static T unbox(T boxed) {
#define STUBARGS_UNBOX(Type, tag)                       \
    if constexpr (std::is_same_v<T, Type>) {            \
        return zandle_vk::try_unbox_##Type(boxed);      \
    }
        NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(STUBARGS_UNBOX)
        NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(STUBARGS_UNBOX)
#undef STUBARGS_UNBOX
        return boxed;
    }

    // A host value of its own per type; the stub takes any.
    uint64_t hostValue() { return 0x5000 + (mBoxed.size() + mIdHosts.size() + 1) * 0x10; }

    template <class T>
    T boxed() {
        void*& slot = mBoxed[typeid(T).name()];
        if (!slot) {
            const auto host = reinterpret_cast<T>(static_cast<uintptr_t>(hostValue()));
            slot = reinterpret_cast<void*>(boxNonDispatchable(host));
        }
        return reinterpret_cast<T>(slot);
    }
    template <class T>
    static T boxNonDispatchable(T host) {
#define STUBARGS_BOX(Type, tag)                                       \
    if constexpr (std::is_same_v<T, Type>) {                          \
        return zandle_vk::new_boxed_non_dispatchable_##Type(host);    \
    }
        NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(STUBARGS_BOX)
#undef STUBARGS_BOX
        return host;
    }

    template <class T>
    T id() {
        uint64_t& slot = mIdSlots[typeid(T).name()];
        if (!slot) {
            const uint64_t host = hostValue();
            slot = zandle_vk::vkids::add(idOwner(), host);
            mIdHosts[slot] = host;
        }
        return reinterpret_cast<T>(static_cast<uintptr_t>(slot));
    }

    void* zeros(size_t bytes) {
        mBlocks.emplace_back(std::make_unique<uint8_t[]>(bytes));
        std::memset(mBlocks.back().get(), 0, bytes);
        return mBlocks.back().get();
    }

    template <class T>
    T pointer() {
        using Pointee = std::remove_pointer_t<T>;
        using U = std::remove_cv_t<Pointee>;
        if constexpr (std::is_void_v<U>) {
            return static_cast<T>(zeros(kOpaqueBytes));
        } else if constexpr (std::is_function_v<U>) {
            return nullptr;
        } else if constexpr (std::is_same_v<U, char>) {
            return "vkCmdDraw";
        } else if constexpr (!kComplete<U>) {
            return nullptr;   // an object of a platform the host does not have
        } else {
            // An array: handles of the live objects, pointers to arrays, counts and sizes of 1,
            // structures of zeros (no chains, counts 0).
            auto* array = static_cast<U*>(zeros(sizeof(U) * kElements));
            if constexpr (std::is_pointer_v<U> || kNonDispatchable<U> || kIdHandle<U> ||
                          std::is_arithmetic_v<U> || std::is_enum_v<U>) {
                for (size_t i = 0; i < kElements; ++i) array[i] = make<U>();
            } else {
                const auto it = mFills.find(std::type_index(typeid(U)));
                for (size_t i = 0; it != mFills.end() && i < kElements; ++i) it->second(&array[i]);
            }
            return array;
        }
    }

    CommandHarness& mH;
    bool mIds;
    VkPhysicalDevice mPhysical = VK_NULL_HANDLE;
    VkCommandBuffer mCommandBuffer = VK_NULL_HANDLE;
    std::map<std::string, void*> mBoxed;
    std::map<std::string, uint64_t> mIdSlots;
    std::map<uint64_t, uint64_t> mIdHosts;   // id -> host object
    std::vector<std::unique_ptr<uint8_t[]>> mBlocks;
    std::map<std::type_index, std::function<void(void*)>> mFills;
};

// Values a row sends in place of the usual 1: argument index, value (integers and enums only).
using SentValues = std::vector<std::pair<size_t, uint64_t>>;

// A guest entry called with arguments of `args` (and `sent`): the command's result
// (VK_RESULT_MAX_ENUM for a command without one) and what its driver entry should be given.
template <class Fn>
struct Caller;
template <class R, class... A>
struct Caller<R(VKAPI_PTR*)(A...)> {
    static VkResult call(R(VKAPI_PTR* fn)(A...), Arguments& args, std::vector<uint64_t>* expected,
                         const SentValues& sent = {}) {
        std::tuple<A...> values{args.make<A>()...};
        for (const auto& [index, value] : sent) {
            EXPECT_TRUE(set(values, index, value, std::index_sequence_for<A...>{}))
                << "argument " << index << " is no value";
        }
        if (expected) {
            *expected = std::apply(
                [&](const A&... v) { return std::vector<uint64_t>{args.expected<A>(v)...}; },
                values);
        }
        if constexpr (std::is_same_v<R, VkResult>) {
            return std::apply(fn, values);
        } else {
            std::apply(fn, values);
            return VK_RESULT_MAX_ENUM;
        }
    }

private:
    template <size_t... I>
    static bool set(std::tuple<A...>& values, size_t index, uint64_t value,
                    std::index_sequence<I...>) {
        (void)values, (void)index, (void)value;   // a command without arguments sets none
        bool done = false;
        (
            [&] {
                using T = std::tuple_element_t<I, std::tuple<A...>>;
                if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
                    if (I == index) {
                        std::get<I>(values) = static_cast<T>(value);
                        done = true;
                    }
                }
            }(),
            ...);
        return done;
    }
};

// A command sent through the guest encoder's entry for it (false: the encoder has none), with
// its result and what its driver entry should be given.
using Runner = bool (*)(Arguments&, VkResult*, std::vector<uint64_t>* expected, const SentValues&);

template <auto Member>
bool runGuestEntry(Arguments& args, VkResult* result, std::vector<uint64_t>* expected,
                   const SentValues& sent) {
    const auto fn = nimbrel::testing::vkGuestDispatch().*Member;
    if (!fn) return false;
    *result = Caller<std::remove_const_t<decltype(fn)>>::call(fn, args, expected, sent);
    return true;
}

struct GuestCommand {
    const char* name;
    Runner run;
};

// The calls of watched driver entries, in order.
struct DriverCalls {
    struct Call {
        std::string entry;
        std::vector<uint64_t> args;
        std::vector<uint64_t> raw;   // pointers as their values
    };
    void add(const char* entry, std::vector<uint64_t> args, std::vector<uint64_t> raw) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back({entry, std::move(args), std::move(raw)});
    }
    std::vector<Call> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Call> out;
        out.swap(calls);
        return out;
    }
    std::mutex lock;
    std::vector<Call> calls;
};

template <auto Member, class Pfn = dispatch_overrides_detail::MemberPfn<Member>>
struct Watch;
template <auto Member, class R, class... A>
struct Watch<Member, R(VKAPI_PTR*)(A...)> {
    // Makes the member of `o`'s table record its calls in `log` and call `entry`.
    static void install(VulkanDispatchOverrides& o, R(VKAPI_PTR* entry)(A...), const char* name,
                        DriverCalls* log) {
        o.override<Member>([=](A... a) -> R {
            log->add(name, std::vector<uint64_t>{word<A>(a)...},
                     std::vector<uint64_t>{rawWord<A>(a)...});
            return entry(a...);
        });
    }
};

// The decoder's refusals of every class so far.
inline uint64_t decoderRefusals() {
    uint64_t n = 0;
    for (size_t c = 1; c < zandle_vk::vkdec::kRefusalCount; ++c) {
        n += zandle_vk::vkdec::refusalCount(static_cast<zandle_vk::vkdec::Refusal>(c));
    }
    return n;
}

// The stream features the guest encoder and the decoder share (optional strings behind markers,
// and with `sequenced` sequence numbers), and the stub loaded: once per test process.
inline void useStubWithFeatures(bool sequenced) {
    namespace fc = tavoro::featurecontrol;
    if (sequenced) {
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    } else {
        fc::installEnabledOverride([](fc::Feature f) { return f == fc::VulkanNullOptionalStrings; });
    }
    useVkStub();
}

// A test on the stub library over an instance, its device and queue made by the decoder state.
template <bool Sequenced>
class StubHarnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { useStubWithFeatures(Sequenced); }
    void SetUp() override {
        if (!useVkStub().loaded() || !h.start()) GTEST_SKIP() << "no stub here";
    }
    CommandHarness h;
};

}  // namespace nimbrel::test::stubargs
