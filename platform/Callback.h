// Callables that say in their type how often they may run.
//
// OnceCallback<R(A...)> is move-only and is consumed by its call: calling it a
// second time is a programming error caught by an assertion, and calling an
// empty one is too. Use it for every reply, acknowledgement, cancellation and
// completion that must run at most once. RepeatingCallback is std::function.
//
// Thread-safety: none of its own; a callback belongs to whoever holds it.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <typename Signature>
class OnceCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
  public:
    OnceCallback() = default;
    OnceCallback(std::nullptr_t) {}

    template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, OnceCallback> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
        OnceCallback(F&& f) // NOLINT: implicit like std::function
        : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    OnceCallback(OnceCallback&&) noexcept = default;
    OnceCallback& operator=(OnceCallback&&) noexcept = default;
    OnceCallback(const OnceCallback&) = delete;
    OnceCallback& operator=(const OnceCallback&) = delete;

    explicit operator bool() const { return impl_ != nullptr; }

    // Runs the callable and leaves this object empty. The callable is released
    // before the call returns, so whatever it captured is gone afterwards.
    R operator()(Args... args) && {
        assert(impl_ && "OnceCallback called twice or while empty");
        auto impl = std::move(impl_);
        return impl->call(std::forward<Args>(args)...);
    }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F&& f) : f(std::move(f)) {}
        explicit Model(const F& f) : f(f) {}
        R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Concept> impl_;
};

using OnceClosure = OnceCallback<void()>;

template <typename Signature>
using RepeatingCallback = std::function<Signature>;

using RepeatingClosure = RepeatingCallback<void()>;

// A callable that calls `f` on the object behind `weak` (a member function
// pointer, or anything taking T*) while that object lives, and does nothing
// once it is gone. For long-lived callbacks that must not keep their receiver
// alive.
template <typename T, typename F>
auto bindWeak(std::weak_ptr<T> weak, F f) {
    return [weak = std::move(weak), f = std::move(f)](auto&&... args) mutable {
        if (auto receiver = weak.lock())
            std::invoke(f, receiver.get(), std::forward<decltype(args)>(args)...);
    };
}

} // namespace platform
