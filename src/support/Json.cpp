#include "support/Json.h"

#include <cmath>
#include <limits>
#include <vector>

namespace cuewright::json {
namespace {

// nlohmann's own tree builder, stopped at the first value or level past the
// bounds, so hostile input costs no more than the bounds allow.
class BoundedTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedTreeBuilder(Json& root, std::size_t maxValues)
      : Builder(root, /*allow_exceptions_=*/false), valuesLeft_(maxValues) {}

  bool null() { return take() && Builder::null(); }
  bool boolean(bool value) { return take() && Builder::boolean(value); }
  bool number_integer(Json::number_integer_t value) {
    return take() && Builder::number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return take() && Builder::number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return take() && std::isfinite(value) && Builder::number_float(value, text);
  }
  bool string(Json::string_t& value) { return take() && Builder::string(value); }
  bool binary(Json::binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t size) { return open() && Builder::start_object(size); }
  bool end_object() {
    --depth_;
    return Builder::end_object();
  }
  bool start_array(std::size_t size) { return open() && Builder::start_array(size); }
  bool end_array() {
    --depth_;
    return Builder::end_array();
  }

 private:
  bool take() {
    if (valuesLeft_ == 0) return false;
    --valuesLeft_;
    return true;
  }
  bool open() { return take() && ++depth_ <= kMaxNestingDepth; }

  std::size_t valuesLeft_;
  int depth_ = 0;
};

}  // namespace

std::optional<Json> parse(std::string_view text, std::size_t maxValues) {
  Json value;
  BoundedTreeBuilder builder(value, maxValues);
  // Strict: nothing but white space may follow the value.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                       /*strict=*/true) ||
      builder.is_errored()) {
    return std::nullopt;
  }
  return value;
}

bool hasOnlyFiniteNumbers(const Json& value) {
  // Without recursion: a value built in memory may nest arbitrarily deep.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_number_float() && !std::isfinite(current->get<double>())) return false;
    if (current->is_structured()) {
      for (const auto& element : *current) pending.push_back(&element);
    }
  }
  return true;
}

std::optional<std::string> dump(const Json& value) {
  // The writer would turn not-a-number and infinity into null, which then
  // reads back as an absent field: refuse instead.
  if (!hasOnlyFiniteNumbers(value)) return std::nullopt;
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> asInt64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // 5.0 is an integral value; 5.5, 1e19 and non-finite values are not.
      const double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> asBool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> asString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace cuewright::json
