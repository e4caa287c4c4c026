#include "code_zov/values/json_values.hpp"

#include <cmath>

namespace zov::worker {
namespace {

std::unexpected<Error> invalid_type(const char* kind) {
  return fail(std::string("invalid type: ") + kind + ", expected any valid JSON value");
}

Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

}  // namespace

Result<Json> service_value_to_json(const ServiceValue& value) {
  struct Visit {
    Result<Json> operator()(std::monostate) const { return Json(nullptr); }
    Result<Json> operator()(bool b) const { return Json(b); }
    Result<Json> operator()(std::uint64_t n) const { return Json(n); }
    Result<Json> operator()(std::int64_t n) const { return Json(n); }
    Result<Json> operator()(float f) const { return finite_or_null(f); }
    Result<Json> operator()(double d) const { return finite_or_null(d); }
    Result<Json> operator()(const std::string& s) const { return Json(s); }
    Result<Json> operator()(const InvalidText&) const { return invalid_type("byte array"); }
    Result<Json> operator()(const Binary&) const { return invalid_type("byte array"); }
    Result<Json> operator()(const Extension&) const { return invalid_type("extension"); }
    Result<Json> operator()(const ValueArray& items) const {
      Json out = Json::array();
      for (const auto& item : items) {
        auto converted = service_value_to_json(item);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    Result<Json> operator()(const ValueMap& entries) const {
      Json out = Json::object();
      for (const auto& [key, item] : entries) {
        auto converted = service_value_to_json(item);
        if (!converted) return converted;
        out[key] = std::move(*converted);
      }
      return out;
    }
  };
  return std::visit(Visit{}, value.value);
}

ServiceValue service_value_from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return ServiceValue(value.get<bool>());
    case Json::value_t::number_unsigned: return ServiceValue(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return ServiceValue(value.get<std::int64_t>());
    case Json::value_t::number_float: return ServiceValue(value.get<double>());
    case Json::value_t::string: return ServiceValue(value.get<std::string>());
    case Json::value_t::array: {
      ValueArray items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(service_value_from_json(item));
      return ServiceValue(std::move(items));
    }
    case Json::value_t::object: {
      ValueMap entries;
      entries.reserve(value.size());
      for (const auto& [key, item] : value.items()) entries.emplace_back(key, service_value_from_json(item));
      return ServiceValue(std::move(entries));
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return ServiceValue(Binary{std::string(bytes.begin(), bytes.end())});
    }
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return ServiceValue();
}

}  // namespace zov::worker
