// Runs a step when leaving a scope, also when an exception leaves it.
#pragma once

namespace vellumor {

template <class Fn> struct Finally {
    Fn fn;
    ~Finally() { fn(); }
};
template <class Fn> Finally(Fn) -> Finally<Fn>;

} // namespace vellumor
