#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tavoro::base {

template <class Signature, size_t InlineBytes = 48>
class InlineFunction;

// A move-only callable wrapper that keeps callables of up to InlineBytes (nothrow-movable ones)
// inside itself, so wrapping a lambda with a few captures allocates nothing. Larger callables are
// kept on the heap, as std::function would.
template <class R, class... Args, size_t InlineBytes>
class InlineFunction<R(Args...), InlineBytes> {
public:
    InlineFunction() = default;
    InlineFunction(std::nullptr_t) {}  // NOLINT: implicit like std::function

    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, InlineFunction> &&
                                       std::is_invocable_r_v<R, D&, Args...>>>
    InlineFunction(F&& f) {  // NOLINT: implicit like std::function
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> ||
                      std::is_same_v<D, std::function<R(Args...)>>) {
            if (!f) return;  // an empty target makes an empty wrapper
        }
        if constexpr (kFitsInline<D>) {
            ::new (static_cast<void*>(mStorage)) D(std::forward<F>(f));
            mOps = &kInlineOps<D>;
        } else {
            ::new (static_cast<void*>(mStorage)) D*(new D(std::forward<F>(f)));
            mOps = &kHeapOps<D>;
        }
    }

    InlineFunction(InlineFunction&& other) noexcept { takeFrom(other); }
    InlineFunction& operator=(InlineFunction&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    InlineFunction(const InlineFunction&) = delete;
    InlineFunction& operator=(const InlineFunction&) = delete;
    ~InlineFunction() { reset(); }

    explicit operator bool() const { return mOps != nullptr; }

    R operator()(Args... args) {
        if (!mOps) throw std::bad_function_call();
        return mOps->call(mStorage, std::forward<Args>(args)...);
    }

    void reset() {
        if (mOps) mOps->destroy(mStorage);
        mOps = nullptr;
    }

private:
    struct Ops {
        R (*call)(void*, Args&&...);
        void (*moveTo)(void* from, void* to);  // leaves `from` destroyed
        void (*destroy)(void*);
    };

    template <class D>
    static constexpr bool kFitsInline = sizeof(D) <= InlineBytes &&
                                        alignof(D) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<D>;

    template <class D>
    static constexpr Ops kInlineOps = {
        [](void* p, Args&&... args) -> R {
            return std::invoke(*static_cast<D*>(p), std::forward<Args>(args)...);
        },
        [](void* from, void* to) {
            D* source = static_cast<D*>(from);
            ::new (to) D(std::move(*source));
            source->~D();
        },
        [](void* p) { static_cast<D*>(p)->~D(); },
    };
    template <class D>
    static constexpr Ops kHeapOps = {
        [](void* p, Args&&... args) -> R {
            return std::invoke(**static_cast<D**>(p), std::forward<Args>(args)...);
        },
        [](void* from, void* to) { ::new (to) D*(*static_cast<D**>(from)); },
        [](void* p) { delete *static_cast<D**>(p); },
    };

    void takeFrom(InlineFunction& other) noexcept {
        if (!other.mOps) return;
        other.mOps->moveTo(other.mStorage, mStorage);
        mOps = other.mOps;
        other.mOps = nullptr;
    }

    alignas(std::max_align_t) unsigned char mStorage[InlineBytes];
    const Ops* mOps = nullptr;
};

}  // namespace tavoro::base
