// A value worked out on its first read and then kept, shared by every copy: for a costly
// finding that a record carries for all its readers although most never look at it. It owns
// the caching and its thread safety, not what the value means or how it is found.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tilvo {

template <class T>
class Lazy {
  public:
    // A value known now; the default is a default-constructed T.
    Lazy() : state_(std::make_shared<State>()) {}
    template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Lazy> && std::constructible_from<T, U&&>)
        Lazy(U&& value)
        : Lazy() {
        state_->value = T(std::forward<U>(value));
    }

    // Copies share the one state; a move copies too, so that no object is ever left without
    // a state to read.
    Lazy(const Lazy&) = default;
    Lazy& operator=(const Lazy&) = default;

    // A value that `compute` gives when it is first read, on whichever thread reads it first;
    // a concurrent reader waits for that one result. What `compute` throws reaches the reader,
    // and the next read tries again.
    static Lazy deferred(std::function<T()> compute) {
        Lazy lazy;
        lazy.state_->compute = std::move(compute);
        return lazy;
    }

    // The value, computed now when this is its first read (by this object or any copy of it).
    // A mutex rather than call_once: a throw out of call_once leaves its flag held where
    // threads are not the kernel's (MinGW), and the next read would wait for ever.
    const T& get() const {
        State& state = *state_;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.compute) {
            state.value = state.compute();
            state.compute = nullptr;
        }
        return state.value;
    }

    operator const T&() const { return get(); }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }

    bool operator==(const Lazy& other) const { return get() == other.get(); }
    template <class U>
    requires(!std::same_as<U, Lazy>) bool operator==(const U& value) const {
        return get() == value;
    }

  private:
    struct State {
        std::mutex mutex;
        std::function<T()> compute;
        T value{};
    };
    // Shared, so that a copy handed to another thread reuses the one result.
    std::shared_ptr<State> state_;
};

}  // namespace tilvo
