#pragma once

// Binding JSON to records, with the decoding rules every reader of this program follows:
//  - object keys match a field's JSON key exactly, else without regard to case; unknown keys are
//    ignored; a key declared "-" is never bound; ",omitempty" after a key only affects encoding;
//  - a JSON null leaves the field as it was (types with their own reading see it and decide);
//  - a value of the wrong kind fails the whole decode (integers refuse fractions and overflow);
//  - objects decode over what the target already holds (absent keys keep their values, maps
//    keep entries not named), arrays replace the list as a whole.
// Records list their fields once (see base/format.h). Other types may provide
//   tarvex::Error TarvexFromJson(const nlohmann::json&, T&);  nlohmann::json TarvexToJson(const T&);
// found by argument-dependent lookup.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/error.h"
#include "base/format.h"

namespace tarvex::json {

using Json = nlohmann::json;

// Parses the first JSON value of `text`; what follows it is not read. A value nested deeper than
// 1000 levels is refused (decoding and freeing it would recurse once per level).
Result<Json> ParseFirstValue(std::string_view text);

template <class T>
Error Decode(const Json& j, T& target);

template <class T>
Json Encode(const T& value);

namespace binddetail {

template <class T>
concept HasFromHook = requires(const Json& j, T& t) {
  { TarvexFromJson(j, t) } -> std::same_as<Error>;
};
template <class T>
concept HasToHook = requires(const T& t) {
  { TarvexToJson(t) } -> std::same_as<Json>;
};
template <class T>
concept IsRecord = fmtdetail::IsRecord<T>;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A declared key: its name and whether ",omitempty" follows.
struct Key {
  std::string_view name;
  bool omitEmpty = false;
};
Key ParseKey(std::string_view declared);
std::string_view KindOf(const Json& j);
Error TypeError(const Json& j, const std::string& path, std::string_view type);

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_integral_v<U>)
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (IsVector<U>::value) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (IsStringMap<U>::value) return "map[string]" + TypeName<typename U::mapped_type>();
  else if constexpr (IsOptional<U>::value) return TypeName<typename U::value_type>();
  else if constexpr (std::is_same_v<U, Json>) return "any";
  else return "object";
}

template <class T>
Error DecodeInto(const Json& j, T& t, const std::string& path) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFromHook<U>) {
    // A type with its own reading decides what null means for it (a level reads it as INFO).
    return TarvexFromJson(j, t);
  } else if (j.is_null()) {
    return Error();
  } else if constexpr (std::is_same_v<U, Json>) {
    t = j;
    return Error();
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return TypeError(j, path, "bool");
    t = j.get<bool>();
    return Error();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return TypeError(j, path, "string");
    t = j.get_ref<const std::string&>();
    return Error();
  } else if constexpr (std::is_integral_v<U>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<U>::max())) {
        return TypeError(j, path, TypeName<U>());
      }
      t = static_cast<U>(v);
      return Error();
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<U>) {
        if (v < std::numeric_limits<U>::min() || v > std::numeric_limits<U>::max()) {
          return TypeError(j, path, TypeName<U>());
        }
      } else {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
          return TypeError(j, path, TypeName<U>());
        }
      }
      t = static_cast<U>(v);
      return Error();
    }
    return TypeError(j, path, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return TypeError(j, path, "float64");
    t = j.get<U>();
    return Error();
  } else if constexpr (IsOptional<U>::value) {
    if (!t) t.emplace();
    return DecodeInto(j, *t, path);
  } else if constexpr (IsVector<U>::value) {
    if (!j.is_array()) return TypeError(j, path, TypeName<U>());
    U out;
    out.reserve(j.size());
    for (const auto& item : j) {
      out.emplace_back();
      if (Error e = DecodeInto(item, out.back(), path); e) return e;
    }
    t = std::move(out);
    return Error();
  } else if constexpr (IsStringMap<U>::value) {
    if (!j.is_object()) return TypeError(j, path, TypeName<U>());
    for (const auto& [k, v] : j.items()) {
      if (Error e = DecodeInto(v, t[k], path); e) return e;
    }
    return Error();
  } else if constexpr (IsRecord<U>) {
    if (!j.is_object()) return TypeError(j, path, "object");
    for (const auto& item : j.items()) {
      // Named references, not structured bindings: clang 14 cannot capture those in a lambda.
      const std::string& k = item.key();
      const auto& v = item.value();
      // Exact key first, then the first case-insensitive match, as the field list orders them.
      bool done = false;
      Error err;
      auto visit = [&](bool exact) {
        U::Fields(t, [&](std::string_view name, std::string_view declared, auto& member) {
          if (done) return;
          Key key = ParseKey(declared);
          if (key.name == "-") return;
          if (exact ? key.name == k : EqualFoldAscii(key.name, k)) {
            done = true;
            err = DecodeInto(v, member, path.empty() ? std::string(name)
                                                     : path + "." + std::string(name));
          }
        });
      };
      visit(true);
      if (!done) visit(false);
      if (err) return err;
    }
    return Error();
  } else {
    static_assert(sizeof(U) == 0, "type cannot be decoded: add Fields() or TarvexFromJson()");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<U>) return v == 0;
  else if constexpr (std::is_same_v<U, std::string> || IsVector<U>::value || IsStringMap<U>::value)
    return v.empty();
  else if constexpr (IsOptional<U>::value) return !v.has_value();
  else if constexpr (std::is_same_v<U, Json>) return v.is_null();
  else return false;
}

template <class T>
Json EncodeValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasToHook<U>) {
    return TarvexToJson(v);
  } else if constexpr (std::is_same_v<U, Json>) {
    return v;
  } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U> ||
                       std::is_same_v<U, std::string>) {
    return Json(v);
  } else if constexpr (IsOptional<U>::value) {
    return v ? EncodeValue(*v) : Json(nullptr);
  } else if constexpr (IsVector<U>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(EncodeValue(item));
    return out;
  } else if constexpr (IsStringMap<U>::value) {
    Json out = Json::object();
    for (const auto& [k, item] : v) out[k] = EncodeValue(item);
    return out;
  } else if constexpr (IsRecord<U>) {
    Json out = Json::object();
    U::Fields(const_cast<U&>(v), [&](std::string_view, std::string_view declared, const auto& m) {
      Key key = ParseKey(declared);
      if (key.name == "-" || (key.omitEmpty && IsEmptyValue(m))) return;
      out[std::string(key.name)] = EncodeValue(m);
    });
    return out;
  } else {
    static_assert(sizeof(U) == 0, "type cannot be encoded: add Fields() or TarvexToJson()");
  }
}

}  // namespace binddetail

template <class T>
Error Decode(const Json& j, T& target) {
  return binddetail::DecodeInto(j, target, "");
}

template <class T>
Json Encode(const T& value) {
  return binddetail::EncodeValue(value);
}

}  // namespace tarvex::json
