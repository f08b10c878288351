// The machinery behind RegisterMethod: a method's C++ signature turned into
// its declared parameter kinds and result names, and a call that unpacks
// converted arguments into the parameters.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include "common/webServer/methodTypes.h"

namespace keel::common::webServer {

namespace detail {

// A type has a kind exactly when typeUtil::KindOfType is specialized for it with a value; this
// gates which parameter types the scalar ParamTraits and the vector ParamTraits accept.
template <class T>
concept HasKind = requires {
  typeUtil::KindOfType<T>::value;
};

template <class T>
std::string TypeName();

// String is spelled out here; every other kind takes its name from typeUtil::KindName by its
// integer value.
inline std::string KindTypeName(Kind k) {
  return k == Kind::String ? std::string("string") : typeUtil::KindName(static_cast<int>(k));
}

// How a parameter type is described and filled from a converted value.
template <class T>
struct ParamTraits {
  // Any type not matched by the specializations below stays unsupported, which the first
  // static_assert in MakeEntry turns into a compile error at registration.
  static constexpr bool kSupported = false;
};

template <HasKind T>
struct ParamTraits<T> {
  static constexpr bool kSupported = true;
  // Scalars report Kind::Invalid as their element kind, since only slices carry one.
  static ParamType Type() { return {typeUtil::KindOfType<T>::value, Kind::Invalid, TypeName<T>()}; }
  // The accessor is chosen by C++ type, and bool is tested first because is_signed_v<bool> is
  // false and bool would otherwise reach AsUint. Narrow integers are cast from the 64-bit
  // accessor, so out-of-range values wrap rather than fail: an int8_t from 300 becomes 44.
  static T Extract(const AnyValue& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v.AsBool();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.AsString();
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(v.AsFloat());
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(v.AsInt());
    } else {
      return static_cast<T>(v.AsUint());
    }
  }
};

template <HasKind E>
struct ParamTraits<std::vector<E>> {
  static constexpr bool kSupported = true;
  // A vector parameter is a Slice whose element kind comes from E; a vector of vectors has no
  // match, because E itself must have a kind.
  static ParamType Type() { return {Kind::Slice, typeUtil::KindOfType<E>::value, TypeName<std::vector<E>>()}; }
  // Each element is converted with the scalar traits of E, keeping the list's order.
  static std::vector<E> Extract(const AnyValue& v) {
    const List& in = v.AsList();
    std::vector<E> out;
    out.reserve(in.size());
    for (const AnyValue& e : in) out.push_back(ParamTraits<E>::Extract(e));
    return out;
  }
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_void_v<T>) {
    return "void";
  } else if constexpr (HasKind<T>) {
    return KindTypeName(typeUtil::KindOfType<T>::value);
  } else if constexpr (std::is_same_v<T, ResponseObject>) {
    return "ResponseObject";
  } else if constexpr (std::is_same_v<T, std::optional<ResponseObject>>) {
    return "optional<ResponseObject>";
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    return "AnyValue";
  } else if constexpr (requires { typename T::value_type; } && std::is_same_v<T, std::vector<typename T::value_type>>) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    // Types with no name of their own fall back to their demangled compiler type name.
    return boost::core::demangle(typeid(T).name());
  }
}

// The first result of a method and how it counts as a reply record.
template <class R>
MethodResult FirstResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  // Only ResponseObject and optional<ResponseObject> set IsRecord and move the value into Reply;
  // any other first result leaves IsRecord false and keeps only its type name.
  MethodResult out;
  if constexpr (std::is_same_v<T, ResponseObject>) {
    out.IsRecord = true;
    out.Reply = std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, std::optional<ResponseObject>>) {
    out.IsRecord = true;
    out.Reply = std::forward<R>(r);
  } else {
    out.TypeName = TypeName<T>();
  }
  return out;
}

template <class T>
struct TupleTraits {
  static constexpr bool kIsTuple = false;
};
template <class... E>
struct TupleTraits<std::tuple<E...>> {
  static constexpr bool kIsTuple = true;
  // One name per tuple element, in element order.
  static std::vector<std::string> Names() { return {TypeName<E>()...}; }
};

// void yields no result names, a tuple yields one per element, and any other type yields exactly
// one.
template <class R>
std::vector<std::string> OutTypeNames() {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (TupleTraits<R>::kIsTuple) {
    return TupleTraits<R>::Names();
  } else {
    return {TypeName<R>()};
  }
}

// Only the first element of a tuple result decides the reply, and the later elements are
// discarded. An empty tuple answers like a void method.
template <class R>
MethodResult ToMethodResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (TupleTraits<T>::kIsTuple) {
    if constexpr (std::tuple_size_v<T> == 0) {
      return MethodResult{false, std::nullopt, "void"};
    } else {
      return FirstResult(std::get<0>(std::forward<R>(r)));
    }
  } else {
    return FirstResult(std::forward<R>(r));
  }
}

// The signature of a callable: plain functions, function pointers, lambdas
// and other objects with one non-template call operator.
template <class F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> {};
// Both pointer forms and all four member-pointer forms strip down to this plain function type. The
// primary template goes through &F::operator(), so a callable with an overloaded or template call
// operator does not compile.
template <class R, class... A>
struct FunctionTraits<R(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> : FunctionTraits<R(A...)> {};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...)> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) noexcept> : FunctionTraits<R(A...)> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const noexcept> : FunctionTraits<R(A...)> {};

template <class F, class R, class... A>
methodAndInOutTypes MakeEntry(F fn, std::type_identity<R>, std::type_identity<std::tuple<A...>>) {
  // Every parameter, after cv and reference removal, must have ParamTraits support; the message
  // lists the accepted types.
  static_assert((ParamTraits<std::remove_cvref_t<A>>::kSupported && ...),
                "RegisterMethod: a parameter type has no conversion from request values; use bool, "
                "PlainInt, int8_t..int64_t, PlainUint, uint8_t..uint64_t, float, double, "
                "std::string, or a std::vector of one of these");
  // Arguments are moved out of a local tuple, so a non-const lvalue reference parameter would bind
  // to a temporary; such parameters are rejected instead.
  static_assert(((!std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>)&&...),
                "RegisterMethod: take parameters by value or by const reference");
  methodAndInOutTypes entry;
  // One ParamType for each parameter, in declaration order; the caller's argument list is matched
  // against this by position.
  entry.InTypes = {ParamTraits<std::remove_cvref_t<A>>::Type()...};
  entry.OutTypes = OutTypeNames<R>();
  // The stored callable owns fn. It is marked mutable so that a lambda with mutable state can
  // still be called. The in span is indexed without a bounds check, so it must hold at least as
  // many values as there are parameters.
  entry.Method = [fn = std::move(fn)](std::span<const AnyValue> in) mutable -> MethodResult {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->MethodResult {
      // Brace initialization converts the arguments left to right, with in[I] feeding parameter I.
      std::tuple<std::remove_cvref_t<A>...> args{ParamTraits<std::remove_cvref_t<A>>::Extract(in[I])...};
      if constexpr (std::is_void_v<R>) {
        fn(std::move(std::get<I>(args))...);
        // A void method never produces a reply record; it reports "void" as its result type.
        return MethodResult{false, std::nullopt, "void"};
      } else {
        return ToMethodResult(fn(std::move(std::get<I>(args))...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
  return entry;
}

void registerMethodEntry(std::string key, methodAndInOutTypes entry);

}  // namespace detail

}  // namespace keel::common::webServer
