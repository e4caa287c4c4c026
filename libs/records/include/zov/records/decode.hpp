#pragma once
// Request records. Each record is declared once (name, fields with wire names and
// aliases, kinds, presence, strictness) and that declaration drives its decoding from
// every carrier: an in-memory JSON value (pipe params), JSON text (request bodies and
// documents) and query strings. The failure texts are serde's, which callers already
// know: "invalid type: null, expected struct OpenRequest".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/core/json.hpp"
#include "zov/core/json_text.hpp"

namespace zov::records {

struct Failure {
  std::string message;
  std::optional<json_text::Position> position;  // JSON text only
  std::string path;                             // "a[2].b"; empty at the top of the document
  bool syntax = false;                          // the text is not well-formed JSON

  // The message with " at line L column C" when it has a position, and "<path>: " in
  // front when asked for (HTTP bodies and queries) and the path is not empty.
  std::string text(bool with_path = false) const;
};

template <class T>
using Decoded = std::expected<T, Failure>;

enum class ValueType { null, boolean, negative, unsigned_integer, floating, string, array, object, bytes };

// One carrier's view of the value being decoded. Containers are read member by member,
// so the JSON text carrier never builds more than the fields ask for.
class Cursor {
 public:
  virtual ~Cursor() = default;

  virtual ValueType type() const = 0;
  virtual bool boolean() const = 0;
  virtual std::int64_t negative() const = 0;
  virtual std::uint64_t unsigned_integer() const = 0;
  virtual double floating() const = 0;
  virtual std::string take_string() = 0;
  // The whole value at hand, containers read to their end.
  virtual Decoded<Json> take_json() = 0;
  virtual Decoded<void> skip() = 0;

  // Starts reading the array or object at hand.
  virtual void enter() = 0;
  // The next member's key, or none once the object is read. Its value is only read by
  // load_value(), so that a refused key is reported where serde reports it.
  virtual Decoded<std::optional<std::string>> next_key() = 0;
  virtual Decoded<void> load_value() = 0;
  // True when the next element is at hand, false once the array is read.
  virtual Decoded<bool> next_element() = 0;
  // The record took all the elements it declares: the array must end here.
  virtual Decoded<void> end_array() = 0;

  // "invalid type: <the value at hand>, expected <expected>" and its kin.
  Failure invalid_type(std::string_view expected) const;
  Failure invalid_value(std::string_view expected) const;
  // A failure about the value at hand, placed where serde places it.
  virtual Failure value_failure(std::string message) const = 0;
  // A failure a record raises about its keys or elements; `ended` once its closing
  // bracket was read.
  virtual Failure record_failure(std::string message, bool ended) const = 0;

  // The path of the value at hand: a member's key, or an element's index.
  void push(std::string key) { path_.push_back({std::move(key), 0, false}); }
  void push(std::size_t index) { path_.push_back({{}, index, true}); }
  void pop() { path_.pop_back(); }

 protected:
  virtual std::string describe() const = 0;
  std::string path() const;

 private:
  struct Step {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Step> path_;
};

// Value kinds. Each has the C++ type it yields and a decoder for the value at hand.
struct String {
  using type = std::string;
  static Decoded<type> decode(Cursor& cursor);
  static Json show(const type& value) { return value; }
};

template <std::uint64_t Max, class Word>
struct Unsigned {
  using type = std::conditional_t<Max == 0xFFFF, std::uint16_t, std::uint64_t>;
  static Decoded<type> decode(Cursor& cursor) {
    switch (cursor.type()) {
      case ValueType::unsigned_integer:
        if (cursor.unsigned_integer() <= Max) return static_cast<type>(cursor.unsigned_integer());
        [[fallthrough]];
      case ValueType::negative:
        return std::unexpected(cursor.invalid_value(Word::text));
      default:
        return std::unexpected(cursor.invalid_type(Word::text));
    }
  }
  static Json show(const type& value) { return value; }
};
struct U16Word { static constexpr std::string_view text = "u16"; };
struct U64Word { static constexpr std::string_view text = "u64"; };
struct SizeWord { static constexpr std::string_view text = "usize"; };
using U16 = Unsigned<0xFFFF, U16Word>;
using U64 = Unsigned<UINT64_MAX, U64Word>;
using Size = Unsigned<UINT64_MAX, SizeWord>;  // counts, offsets, limits

struct Bool {
  using type = bool;
  static Decoded<type> decode(Cursor& cursor);
  static Json show(const type& value) { return value; }
};

// null, numbers and words like "yes" and "on" read as a flag; arrays and objects are refused.
struct LenientBool {
  using type = bool;
  static Decoded<type> decode(Cursor& cursor);
  static Json show(const type& value) { return value; }
};
std::expected<bool, std::string> lenient_bool_from_value(const Json& value);

template <class K>
struct Optional {
  using type = std::optional<typename K::type>;
  static Decoded<type> decode(Cursor& cursor) {
    if (cursor.type() == ValueType::null) return type{};
    auto value = K::decode(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    return type(std::move(*value));
  }
  static Json show(const type& value) { return value ? K::show(*value) : Json(); }
};

template <class K>
struct List {
  using type = std::vector<typename K::type>;
  static Decoded<type> decode(Cursor& cursor) {
    if (cursor.type() != ValueType::array) return std::unexpected(cursor.invalid_type("a sequence"));
    cursor.enter();
    type list;
    for (std::size_t index = 0;; ++index) {
      auto more = cursor.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return list;
      cursor.push(index);
      auto element = K::decode(cursor);
      if (!element) return std::unexpected(std::move(element.error()));
      cursor.pop();
      list.push_back(std::move(*element));
    }
  }
  static Json show(const type& list) {
    Json out = Json::array();
    for (const auto& element : list) out.push_back(K::show(element));
    return out;
  }
};

// An object whose members are kept as JSON values.
struct StringMap {
  using type = Json;
  static Decoded<type> decode(Cursor& cursor);
  static Json show(const type& value) { return value; }
};

// Any value, kept as it is.
struct AnyJson {
  using type = Json;
  static Decoded<type> decode(Cursor& cursor) { return cursor.take_json(); }
  static Json show(const type& value) { return value; }
};

enum class Presence { required, optional, defaulted };

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  std::function<Decoded<void>(Cursor&, R&)> decode;
  std::function<void(R&)> set_default;  // defaulted fields
  std::function<Json(const R&)> show;
  std::vector<std::string_view> aliases;

  // The same field also selected by another wire name.
  Field also(std::string_view alias) const {
    Field copy = *this;
    copy.aliases.push_back(alias);
    return copy;
  }
};

template <class R>
struct Declaration {
  std::string_view name;
  bool strict;  // refuse unknown keys; else skip them with their values
  std::vector<Field<R>> fields;
  // Records that keep unknown keys with their values here; they have no array form.
  Json R::*extra = nullptr;
};

template <class K, class R, class T>
Field<R> required(std::string_view name, T R::*member) {
  return {name, Presence::required,
          [member](Cursor& cursor, R& record) -> Decoded<void> {
            auto value = K::decode(cursor);
            if (!value) return std::unexpected(std::move(value.error()));
            record.*member = std::move(*value);
            return {};
          },
          nullptr, [member](const R& record) { return K::show(record.*member); }, {}};
}

// Absent or null gives none.
template <class K, class R, class T>
Field<R> optional(std::string_view name, std::optional<T> R::*member) {
  Field<R> field = required<Optional<K>>(name, member);
  field.presence = Presence::optional;
  return field;
}

// Absent gives `value`; present values are decoded by the kind, null included.
template <class K, class R, class T>
Field<R> defaulted(std::string_view name, T R::*member, std::type_identity_t<T> value) {
  Field<R> field = required<K>(name, member);
  field.presence = Presence::defaulted;
  field.set_default = [member, value](R& record) { record.*member = value; };
  return field;
}

// Absent or null gives none, and the array form may end before it.
template <class K, class R, class T>
Field<R> trailing_optional(std::string_view name, std::optional<T> R::*member) {
  return defaulted<Optional<K>>(name, member, std::nullopt);
}

namespace detail {
// "unknown field `key`, expected `a` or `b`", or "unknown variant `key`, there are no
// variants" when the record or enumeration names none.
std::string unknown_name(std::string_view what, std::string_view key, const std::vector<std::string_view>& names);
std::string array_text(std::string_view name, std::size_t fields);
std::string invalid_length(std::size_t length, std::string_view expected);
}  // namespace detail

template <class R>
Decoded<R> decode_record(const Declaration<R>& declaration, Cursor& cursor);
template <class R>
Json show_record(const Declaration<R>& declaration, const R& record);

// A record nested in another, by its own declaration.
template <class R>
struct Nested {
  using type = R;
  static Decoded<type> decode(Cursor& cursor) { return decode_record(R::declaration(), cursor); }
  static Json show(const type& record) { return show_record(R::declaration(), record); }
};

template <class R>
Decoded<R> decode_record(const Declaration<R>& declaration, Cursor& cursor) {
  const auto& fields = declaration.fields;
  R record{};
  const ValueType type = cursor.type();
  if (type == ValueType::object) {
    cursor.enter();
    std::vector<bool> seen(fields.size());
    for (;;) {
      auto key = cursor.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != **key &&
             std::ranges::find(fields[index].aliases, **key) == fields[index].aliases.end()) {
        ++index;
      }
      if (index == fields.size()) {
        if (declaration.strict) {
          std::vector<std::string_view> names;
          for (const auto& field : fields) names.push_back(field.name);
          return std::unexpected(cursor.record_failure(detail::unknown_name("field", **key, names), false));
        }
        cursor.push(**key);
        auto loaded = cursor.load_value();
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (declaration.extra) {
          auto value = cursor.take_json();
          if (!value) return std::unexpected(std::move(value.error()));
          (record.*declaration.extra)[**key] = std::move(*value);
        } else if (auto skipped = cursor.skip(); !skipped) {
          return std::unexpected(std::move(skipped.error()));
        }
        cursor.pop();
        continue;
      }
      if (seen[index]) {
        return std::unexpected(
            cursor.record_failure("duplicate field `" + std::string(fields[index].name) + "`", false));
      }
      seen[index] = true;
      cursor.push(**key);
      auto loaded = cursor.load_value();
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      if (auto decoded = fields[index].decode(cursor, record); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
      cursor.pop();
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (seen[index]) continue;
      if (fields[index].presence == Presence::required) {
        return std::unexpected(
            cursor.record_failure("missing field `" + std::string(fields[index].name) + "`", true));
      }
      if (fields[index].presence == Presence::defaulted) fields[index].set_default(record);
    }
    return record;
  }
  if (type != ValueType::array || declaration.extra) {
    return std::unexpected(cursor.invalid_type("struct " + std::string(declaration.name)));
  }
  cursor.enter();
  for (std::size_t index = 0; index < fields.size(); ++index) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      for (std::size_t rest = index; rest < fields.size(); ++rest) {
        if (fields[rest].presence != Presence::defaulted) {
          return std::unexpected(cursor.record_failure(
              detail::invalid_length(rest, detail::array_text(declaration.name, fields.size())), true));
        }
        fields[rest].set_default(record);
      }
      return record;
    }
    cursor.push(index);
    if (auto decoded = fields[index].decode(cursor, record); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    cursor.pop();
  }
  if (auto ended = cursor.end_array(); !ended) return std::unexpected(std::move(ended.error()));
  return record;
}

// The record as a JSON object of its wire names and extra members; none is null. For
// logs and tests.
template <class R>
Json show_record(const Declaration<R>& declaration, const R& record) {
  Json out = Json::object();
  if (declaration.extra) out = record.*declaration.extra;
  for (const auto& field : declaration.fields) out[std::string(field.name)] = field.show(record);
  return out;
}

// The carriers.
class ValueCursor final : public Cursor {
 public:
  explicit ValueCursor(Json& value) : current_(&value) {}
  ValueType type() const override;
  bool boolean() const override { return current_->get<bool>(); }
  std::int64_t negative() const override { return current_->get<std::int64_t>(); }
  std::uint64_t unsigned_integer() const override { return current_->get<std::uint64_t>(); }
  double floating() const override { return current_->get<double>(); }
  std::string take_string() override { return std::move(current_->get_ref<std::string&>()); }
  Decoded<Json> take_json() override { return std::move(*current_); }
  Decoded<void> skip() override { return {}; }
  void enter() override;
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<void> load_value() override { return {}; }
  Decoded<bool> next_element() override;
  Decoded<void> end_array() override;
  Failure value_failure(std::string message) const override { return {std::move(message), {}, path(), false}; }
  Failure record_failure(std::string message, bool) const override { return {std::move(message), {}, path(), false}; }

 protected:
  std::string describe() const override;

 private:
  struct Frame {
    Json* container;
    Json::iterator member;  // objects
    std::size_t index = 0;  // arrays
  };
  Json* current_;
  std::vector<Frame> frames_;
};

class TextCursor final : public Cursor {
 public:
  explicit TextCursor(json_text::Reader& reader) : reader_(reader) {}
  // Reads the document's first token; false with the failure when the text has none.
  Decoded<void> start();
  Decoded<void> finish();  // only white space may follow

  ValueType type() const override;
  bool boolean() const override { return reader_.boolean(); }
  std::int64_t negative() const override { return reader_.integer(); }
  std::uint64_t unsigned_integer() const override { return reader_.unsigned_integer(); }
  double floating() const override { return reader_.floating(); }
  std::string take_string() override { return std::string(reader_.text()); }
  Decoded<Json> take_json() override;
  Decoded<void> skip() override;
  void enter() override {}
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<void> load_value() override;
  Decoded<bool> next_element() override;
  Decoded<void> end_array() override;
  Failure value_failure(std::string message) const override;
  Failure record_failure(std::string message, bool ended) const override;

 protected:
  std::string describe() const override;

 private:
  Failure syntax_failure(const json_text::TextError& error) const;
  Decoded<json_text::Token> advance();

  json_text::Reader& reader_;
  json_text::Token token_ = json_text::Token::null;
};

// A query string as an object whose members are its pairs, each value a string.
class QueryCursor final : public Cursor {
 public:
  explicit QueryCursor(std::string_view query);
  ValueType type() const override { return at_top_ ? ValueType::object : ValueType::string; }
  bool boolean() const override { return false; }
  std::int64_t negative() const override { return 0; }
  std::uint64_t unsigned_integer() const override { return 0; }
  double floating() const override { return 0; }
  std::string take_string() override { return std::move(pairs_[index_ - 1].second); }
  Decoded<Json> take_json() override { return Json(take_string()); }
  Decoded<void> skip() override { return {}; }
  void enter() override {}
  Decoded<std::optional<std::string>> next_key() override;
  Decoded<void> load_value() override { return {}; }
  Decoded<bool> next_element() override { return false; }
  Decoded<void> end_array() override { return {}; }
  Failure value_failure(std::string message) const override { return {std::move(message), {}, path(), false}; }
  Failure record_failure(std::string message, bool) const override { return {std::move(message), {}, path(), false}; }

 protected:
  std::string describe() const override;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::size_t index_ = 0;
  bool at_top_ = true;
};

// Decoding a record by its declaration (by default R::declaration()). The value
// carrier's failure text is Failure::message alone.
template <class R>
Decoded<R> from_value(const Declaration<R>& declaration, Json value) {
  ValueCursor cursor(value);
  return decode_record(declaration, cursor);
}
template <class R>
Decoded<R> from_value(Json value) {
  return from_value(R::declaration(), std::move(value));
}

template <class R>
Decoded<R> from_text(const Declaration<R>& declaration, std::string_view text) {
  json_text::Reader reader(text);
  TextCursor cursor(reader);
  if (auto started = cursor.start(); !started) return std::unexpected(std::move(started.error()));
  auto record = decode_record(declaration, cursor);
  if (!record) return record;
  if (auto finished = cursor.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return record;
}
template <class R>
Decoded<R> from_text(std::string_view text) {
  return from_text(R::declaration(), text);
}

// A value of any kind read from a whole JSON text document.
template <class K>
Decoded<typename K::type> kind_from_text(std::string_view text) {
  json_text::Reader reader(text);
  TextCursor cursor(reader);
  if (auto started = cursor.start(); !started) return std::unexpected(std::move(started.error()));
  auto value = K::decode(cursor);
  if (!value) return value;
  if (auto finished = cursor.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return value;
}

template <class K>
Decoded<typename K::type> kind_from_value(Json value) {
  ValueCursor cursor(value);
  return K::decode(cursor);
}

template <class R>
Decoded<R> from_query(std::string_view query) {
  QueryCursor cursor(query);
  return decode_record(R::declaration(), cursor);
}

template <class R>
Json show(const R& record) {
  return show_record(R::declaration(), record);
}

}  // namespace zov::records
