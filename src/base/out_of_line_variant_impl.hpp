/*
 * Defines the special members that the class template only declares, so that their code arises
 * where a variant is instantiated; copies and destruction are the defaults, while both moves
 * forward to the std::variant base.
 */
#pragma once
// The members of OutOfLineVariant, for the one file that instantiates each variant.

#include <type_traits>

#include "base/out_of_line_variant.hpp"

namespace tavo {

template <typename... Ts>
OutOfLineVariant<Ts...>::OutOfLineVariant() = default;

template <typename... Ts>
OutOfLineVariant<Ts...>::OutOfLineVariant(const OutOfLineVariant& other) = default;

template <typename... Ts>
OutOfLineVariant<Ts...>::OutOfLineVariant(OutOfLineVariant&& other) noexcept
    : Variant(static_cast<Variant&&>(other)) {
  // The move is declared noexcept, so an alternative whose move may throw stops the build here
  // rather than ending the process at run time.
  static_assert(std::is_nothrow_move_constructible_v<Variant>);
}

template <typename... Ts>
OutOfLineVariant<Ts...>& OutOfLineVariant<Ts...>::operator=(const OutOfLineVariant& other) =
    default;

template <typename... Ts>
OutOfLineVariant<Ts...>& OutOfLineVariant<Ts...>::operator=(OutOfLineVariant&& other) noexcept {
  static_assert(std::is_nothrow_move_assignable_v<Variant>);
  // The cast to the base type selects std::variant's own move assignment, not its converting
  // assignment from a value.
  Variant::operator=(static_cast<Variant&&>(other));
  return *this;
}

template <typename... Ts>
OutOfLineVariant<Ts...>::~OutOfLineVariant() = default;

}  // namespace tavo

// Compiles the members of the OutOfLineVariant `V` (an alias) in this file.
#define TAVO_INSTANTIATE_OUT_OF_LINE_VARIANT(V) \
  template V::OutOfLineVariant();               \
  template V::OutOfLineVariant(const V&);       \
  template V::OutOfLineVariant(V&&) noexcept;   \
  template V& V::operator=(const V&);           \
  template V& V::operator=(V&&) noexcept;       \
  template V::~OutOfLineVariant()
