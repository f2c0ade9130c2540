#pragma once

// The one formatter of the program's message texts. Texts keep their printf form and the verbs
// %s %v %+v %d %q %% print values the way the texts expect:
//   %v   a value in its default form: records as {a b}, lists as [a b], maps as map[k:v] with
//        sorted keys, an absent value or a success Error as <nil>, doubles in shortest %g form;
//   %+v  the same, records naming their fields: {Name:a Count:b};
//   %s   text as it is (other values as %v); %d integers; %q a quoted text.
// A width ("%-10s", "%6d") pads with blanks. A missing value prints %!v(MISSING), a surplus one
// %!(EXTRA value).
//
// Records opt in by listing their fields once, in a static member used also by the JSON binding:
//   template <class Self, class V> static void Fields(Self& s, V&& v) {
//     v("Name", "name", s.Name);   // field name, JSON key, member
//   }
// Any other type may provide `void TarvexFormat(std::string&, const T&, tarvex::Verb)` found
// by argument-dependent lookup.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tarvex {

// JSON values print like the decoded values of a dynamic language: objects as map[k:v], arrays as
// [a b], null as <nil>, numbers as %v numbers, strings bare.
void TarvexFormat(std::string& out, const nlohmann::json& j, Verb verb);

namespace fmtdetail {

template <class T>
concept HasHook = requires(std::string& out, const T& v, Verb verb) { TarvexFormat(out, v, verb); };

struct FieldProbe {
  template <class M>
  void operator()(std::string_view, std::string_view, M&) const {}
};

template <class T>
concept IsRecord = requires(T& t) { T::Fields(t, FieldProbe{}); };

template <class T>
concept IsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept IsMap = requires { typename T::key_type; typename T::mapped_type; } && requires(const T& t) {
  t.begin();
  t.end();
};

template <class T>
concept IsRange = requires(const T& t) {
  t.begin();
  t.end();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};

void AppendText(std::string& out, std::string_view s, Verb verb);
void AppendQuoted(std::string& out, std::string_view s);
void AppendInt(std::string& out, long long v, Verb verb);
void AppendUint(std::string& out, unsigned long long v, Verb verb);
void AppendBool(std::string& out, bool v, Verb verb);
void AppendDouble(std::string& out, double v, Verb verb);

template <class T>
void FormatValue(std::string& out, const T& v, Verb verb);

template <class T>
void FormatRecord(std::string& out, const T& v, Verb verb) {
  out += '{';
  bool first = true;
  // Fields() takes a mutable reference so the JSON binding can fill records with the same list;
  // printing never writes through it.
  T::Fields(const_cast<T&>(v), [&](std::string_view name, std::string_view, const auto& member) {
    if (!first) out += ' ';
    first = false;
    if (verb.plus) {
      out += name;
      out += ':';
    }
    FormatValue(out, member, Verb{'v', verb.plus});
  });
  out += '}';
}

template <class T>
void FormatValue(std::string& out, const T& v, Verb verb) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasHook<U>) {
    TarvexFormat(out, v, verb);
  } else if constexpr (std::is_same_v<U, bool>) {
    AppendBool(out, v, verb);
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    if (verb.letter == 's' || verb.letter == 'q') {
      AppendText(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), verb);
    } else {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        AppendUint(out, v[i], Verb{'d', false});
      }
      out += ']';
    }
  } else if constexpr (IsText<U>) {
    AppendText(out, std::string_view(v), verb);
  } else if constexpr (std::is_enum_v<U>) {
    AppendInt(out, static_cast<long long>(v), verb);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, v, verb);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, v, verb);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, static_cast<double>(v), verb);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (!v) {
      out += "<nil>";
    } else {
      FormatValue(out, *v, verb);
    }
  } else if constexpr (IsRecord<U>) {
    FormatRecord(out, v, verb);
  } else if constexpr (IsMap<U>) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) {
      std::string key;
      FormatValue(key, k, Verb{'v', verb.plus});
      items.emplace_back(std::move(key), &val);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      FormatValue(out, *val, Verb{'v', verb.plus});
    }
    out += ']';
  } else if constexpr (IsRange<U>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, item, Verb{verb.letter == 'q' ? 'q' : 'v', verb.plus});
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: add Fields() or TarvexFormat()");
  }
}

// A type-erased reference to one argument.
struct Arg {
  const void* value;
  void (*print)(std::string& out, const void* value, Verb verb);
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, Verb verb) {
               FormatValue(out, *static_cast<const T*>(p), verb);
             }};
}

std::string FormatArgs(std::string_view format, const Arg* args, size_t count);

}  // namespace fmtdetail

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmtdetail::FormatArgs(format, nullptr, 0);
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::FormatArgs(format, list, sizeof...(A));
  }
}

// A single value in its %v (or %+v) form.
template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string out;
  fmtdetail::FormatValue(out, v, Verb{'v', plus});
  return out;
}

// A double the way %v prints it: shortest digits, exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1.5e-05, 123456, 0.5).
std::string FormatShortestG(double v);
// Shortest round-trip digits of a finite `v`, in exponent form ("1.5e+06", at least two exponent
// digits) when the decimal exponent is below `expBelow` or at least `expAtLeast`, else plain.
std::string FormatShortest(double v, int expBelow, int expAtLeast);

}  // namespace tarvex
