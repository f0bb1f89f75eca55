#pragma once
// A std::variant whose copies, moves and destruction are compiled in one file instead of
// in every file that passes one around. Each of them builds a table with a function per
// alternative; for the protocol's fifty requests and thirty events that table, built
// again in every file holding one, was the largest share of the build. The file that
// owns such a variant includes out_of_line_variant_impl.hpp and instantiates it with
// `template class OutOfLineVariant<...>;`. Everything else is std::variant's own.

#include <cstddef>
#include <variant>

namespace tavo {

template <typename... Ts>
class OutOfLineVariant : public std::variant<Ts...> {
 public:
  using Variant = std::variant<Ts...>;
  using Variant::Variant;

  OutOfLineVariant();
  OutOfLineVariant(const OutOfLineVariant& other);
  OutOfLineVariant(OutOfLineVariant&& other) noexcept;
  OutOfLineVariant& operator=(const OutOfLineVariant& other);
  OutOfLineVariant& operator=(OutOfLineVariant&& other) noexcept;
  ~OutOfLineVariant();
};

}  // namespace tavo

template <typename... Ts>
struct std::variant_size<tavo::OutOfLineVariant<Ts...>>
    : std::variant_size<std::variant<Ts...>> {};

template <std::size_t I, typename... Ts>
struct std::variant_alternative<I, tavo::OutOfLineVariant<Ts...>>
    : std::variant_alternative<I, std::variant<Ts...>> {};
