#pragma once
// Overloaded: one visitor from several lambdas, for std::visit over a variant.
namespace zub {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace zub
