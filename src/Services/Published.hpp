#pragma once

#include "Core/Signal.hpp"

#include <utility>

namespace quillmere {

// A value whose every assignment is announced to its observers (same value included), on the
// assigning thread.
template <class T>
class Published {
public:
    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    Published& operator=(T value) {
        value_ = std::move(value);
        changed.emit(value_);
        return *this;
    }

    // Hands the current value to the caller and resets the field, announcing the reset.
    T take() {
        T current = std::move(value_);
        *this = T{};
        return current;
    }

    Signal<const T&> changed;

private:
    T value_{};
};

}  // namespace quillmere
