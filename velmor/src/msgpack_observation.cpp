#include "velmor/msgpack_observation.hpp"

#include <bit>
#include <cmath>
#include <set>
#include <vector>

#include "zov/core/crypto.hpp"
#include "zov/core/utf8.hpp"
#include "zov/msgpack/reader.hpp"

namespace zov::velmor {
namespace {

using msgpack::Item;
using msgpack::Type;

constexpr std::size_t kDecodeLevels = 66;   // a value at this level cannot even be decoded
constexpr std::size_t kContainerLevel = 65;  // an array or map here fails the strict pass
constexpr std::size_t kObservedLevels = 64;  // deepest level that is observed
constexpr std::int64_t kMaxExactInteger = (std::int64_t{1} << 53) - 1;

bool is_container(const Item& item) { return item.type == Type::array || item.type == Type::map; }

std::uint64_t children(const Item& item) { return item.type == Type::map ? 2ull * item.count : item.count; }

std::string hex_of(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Walks one value, calling `visit(item, level)` for each item; stops at the first error it returns.
template <class Visit>
msgpack::ReadResult<void> walk(msgpack::Reader& reader, Visit visit) {
  std::vector<std::uint64_t> open;
  do {
    auto item = reader.next();
    if (!item) return std::unexpected(item.error());
    if (!open.empty()) --open.back();
    const std::size_t level = open.size();
    if (auto refused = visit(*item, level); !refused.empty())
      return std::unexpected(msgpack::ReadError{msgpack::ReadError::Kind::invalid, refused});
    if (is_container(*item) && item->count > 0) open.push_back(children(*item));
    while (!open.empty() && open.back() == 0) open.pop_back();
  } while (!open.empty());
  return {};
}

Json tagged(std::string_view kind) { return Json{{"$zez", kind}}; }

Result<Json> observe_timestamp(std::string_view data) {
  auto be = [&](std::size_t from, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[from + i]);
    return v;
  };
  std::int64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  if (data.size() == 4) {
    seconds = static_cast<std::int64_t>(be(0, 4));
  } else if (data.size() == 8) {
    const std::uint64_t word = be(0, 8);
    nanoseconds = word >> 34;
    seconds = static_cast<std::int64_t>(word & ((std::uint64_t{1} << 34) - 1));
  } else if (data.size() == 12) {
    nanoseconds = be(0, 4);
    seconds = static_cast<std::int64_t>(be(4, 8));
  } else {
    return fail("invalid timestamp");
  }
  if (nanoseconds > 999'999'999) return fail("invalid timestamp");
  Json out = tagged("timestamp");
  out["seconds"] = std::to_string(seconds);
  out["nanoseconds"] = nanoseconds;
  return out;
}

class Observer {
 public:
  explicit Observer(msgpack::Reader& reader) : reader_(reader) {}

  Result<Json> value(std::size_t level) {
    auto item = reader_.next();
    if (!item) return fail(item.error().message);
    if (level > kObservedLevels) return fail("MessagePack nesting limit exceeded");
    switch (item->type) {
      case Type::nil:
      case Type::reserved: return Json(nullptr);
      case Type::boolean: return Json(item->boolean);
      case Type::unsigned_integer:
        if (item->unsigned_value <= static_cast<std::uint64_t>(kMaxExactInteger)) return Json(item->unsigned_value);
        return big_integer(std::to_string(item->unsigned_value));
      case Type::signed_integer:
        if (item->signed_value >= -kMaxExactInteger && item->signed_value <= kMaxExactInteger)
          return Json(item->signed_value);
        return big_integer(std::to_string(item->signed_value));
      case Type::float32:
      case Type::float64: {
        if (std::isfinite(item->float_value)) return Json(item->float_value);
        Json out = tagged("float64");
        const auto bits = std::bit_cast<std::uint64_t>(item->float_value);
        std::string raw(8, '\0');
        for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(bits >> (56 - 8 * i));
        out["hex"] = hex_of(raw);
        return out;
      }
      case Type::str:
        if (!is_valid_utf8(item->bytes)) return fail("invalid UTF-8");
        return Json(std::string(item->bytes));
      case Type::bin: {
        Json out = tagged("binary");
        out["hex"] = hex_of(item->bytes);
        return out;
      }
      case Type::ext: {
        if (item->ext_type == -1) return observe_timestamp(item->bytes);
        Json out = tagged("extension");
        out["code"] = item->ext_type;
        out["hex"] = hex_of(item->bytes);
        return out;
      }
      case Type::array: {
        Json out = Json::array();
        for (std::uint32_t i = 0; i < item->count; ++i) {
          auto element = value(level + 1);
          if (!element) return element;
          out.push_back(std::move(*element));
        }
        return out;
      }
      case Type::map: return map(*item, level);
    }
    return Json(nullptr);
  }

 private:
  static Json big_integer(std::string digits) {
    Json out = tagged("integer");
    out["decimal"] = std::move(digits);
    return out;
  }

  // The object form needs every key to be a distinct UTF-8 string other than "$zez"; the keys are
  // looked at first, from a copy of the reader, so each entry is observed once in its final form.
  Result<Json> map(const Item& header, std::size_t level) {
    msgpack::Reader lookahead = reader_;
    std::set<std::string_view> keys;
    bool plain = true;
    for (std::uint32_t i = 0; i < header.count && plain; ++i) {
      auto key = lookahead.next();
      if (!key) return fail(key.error().message);
      plain = key->type == Type::str && is_valid_utf8(key->bytes) && key->bytes != "$zez" &&
              keys.insert(key->bytes).second;
      if (plain) {
        auto skipped = msgpack::skip_value(lookahead, {kDecodeLevels}, level + 1);
        if (!skipped) return fail(skipped.error().message);
      }
    }
    if (plain) {
      Json out = Json::object();
      for (std::uint32_t i = 0; i < header.count; ++i) {
        auto key = reader_.next();
        auto member = value(level + 1);
        if (!member) return member;
        out[std::string(key->bytes)] = std::move(*member);
      }
      return out;
    }
    Json entries = Json::array();
    for (std::uint32_t i = 0; i < header.count; ++i) {
      auto key = value(level + 1);
      if (!key) return key;
      auto member = value(level + 1);
      if (!member) return member;
      entries.push_back(Json::array({std::move(*key), std::move(*member)}));
    }
    Json out = tagged("map");
    out["entries"] = std::move(entries);
    return out;
  }

  msgpack::Reader& reader_;
};

}  // namespace

Observation observe_msgpack_frame(std::string_view bytes, std::size_t budget) {
  if (budget == 0 || budget > kMaxObservationBudget) return Error("invalid MessagePack budget");
  const std::string_view window = bytes.substr(0, std::min(budget, bytes.size()));

  // Find the frame: 0xc1 reads as nil here, and nothing at level 66 or deeper is read.
  msgpack::Reader scan(window);
  auto found = walk(scan, [](const Item&, std::size_t level) -> std::string {
    return level >= kDecodeLevels ? "depth limit exceeded" : "";
  });
  if (!found) {
    if (!found.error().incomplete()) return Error(found.error().message);
    if (bytes.size() >= budget) return Error("MessagePack frame exceeds byte budget");
    return IncompleteFrame{};
  }
  const std::size_t length = scan.offset();
  const std::string_view frame = window.substr(0, length);

  msgpack::Reader strict(frame);
  auto checked = walk(strict, [](const Item& item, std::size_t level) -> std::string {
    if (item.type == Type::reserved) return "wrong msgpack marker Reserved";
    if (is_container(item) && level >= kContainerLevel) return "depth limit exceeded";
    return "";
  });
  if (!checked) return Error(checked.error().message);

  msgpack::Reader reader(frame);
  auto observed = Observer(reader).value(0);
  if (!observed) return observed.error();
  return ObservedMsgpackFrame{std::move(*observed), length};
}

}  // namespace zov::velmor
