#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cuewright::json {

using Json = nlohmann::json;

// Deeper input is treated as not decodable, so hostile nesting cannot exhaust
// the stack of anything that walks the tree afterwards.
inline constexpr int kMaxNestingDepth = 512;

// Parses UTF-8 JSON text in one pass that builds the tree. Nothing for
// invalid JSON, invalid UTF-8, numbers out of range, nesting deeper than
// kMaxNestingDepth or more than `maxValues` values (scalars, arrays and
// objects; keys are not counted): what is too big or too deep is refused
// before the rest of it is built. Never throws. A tree returned writes back
// (dump) without fail.
std::optional<Json> parse(std::string_view text,
                          std::size_t maxValues = std::numeric_limits<std::size_t>::max());

// Compact UTF-8 text; nothing when a value cannot be written (invalid UTF-8
// in a string, a non-finite number). Never throws.
std::optional<std::string> dump(const Json& value);

// False when any number in the value is not-a-number or infinite.
bool hasOnlyFiniteNumbers(const Json& value);

// Strict readers for record fields. Each reports a wrong type as nothing.
// An integer is any JSON number whose value is integral and fits 64 bits;
// a boolean is never a number and a number never a boolean.
std::optional<std::int64_t> asInt64(const Json& value);
std::optional<bool> asBool(const Json& value);
std::optional<std::string> asString(const Json& value);

}  // namespace cuewright::json
