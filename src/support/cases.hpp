// One case per alternative of a variant, for std::visit: a set of lambdas seen as one overloaded
// callable. With no generic lambda among them, an alternative without its case does not build.
//
//   std::visit(support::Cases{
//       [](const Click& c) { return click(c); },
//       [](const Wait& w) { return wait(w); },
//   }, action);
#pragma once

namespace kelo::support {

template <class... Case>
struct Cases : Case... {
    using Case::operator()...;
};
template <class... Case>
Cases(Case...) -> Cases<Case...>;

}  // namespace kelo::support
