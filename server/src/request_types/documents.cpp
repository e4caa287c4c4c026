/*
 * Declares the network policy and asset-bundle manifest documents, reads the bookmark list, and
 * decodes and shows the manifest's tagged entries by hand. An entry may be an object with a `kind`
 * member or an array that starts with the kind. Both forms first find the row of kKinds for the
 * kind, gather the remaining values as Json, and pass them to decode_variant(), which decodes them
 * with that variant's own declaration. AssetBundleEntryList::show() goes the other way through the
 * same table and declarations.
 */
#include "request_types/documents.hpp"

#include <algorithm>
#include <array>

namespace zov::server::records {

const Declaration<NetworkPolicyDocument>& NetworkPolicyDocument::declaration() {
  // The second value is the strict flag, set here, while the asset-bundle manifest below leaves it
  // off and skips keys it does not list.
  static const Declaration<NetworkPolicyDocument> declaration{
      "NetworkExposurePolicyDocument",
      true,
      {
          defaulted<Bool>("allowAll", &NetworkPolicyDocument::allow_all, false),
          defaulted<List<String>>("sourceNetworks", &NetworkPolicyDocument::source_networks, {}),
          defaulted<List<String>>("localAddresses", &NetworkPolicyDocument::local_addresses, {}),
      }};
  return declaration;
}

const Declaration<AssetBundleManifestDocument>& AssetBundleManifestDocument::declaration() {
  using R = AssetBundleManifestDocument;
  static const Declaration<R> declaration{
      "AssetBundleManifest",
      false,
      {
          required<String>("version_file", &R::version_file),
          defaulted<List<String>>("exclude_extensions", &R::exclude_extensions, {}),
          defaulted<List<String>>("exclude_dirs", &R::exclude_dirs, {}),
          defaulted<AssetBundleEntryList>("entries", &R::entries, {}),
      }};
  return declaration;
}

namespace {

using Kind = AssetBundleEntry::Kind;

// Ties an enum value to its `kind` text and to the name its declaration carries. Code below passes
// rows by address, so a KindName must be a row of kKinds and not a copy.
struct KindName {
  Kind kind;
  std::string_view name;
  std::string_view variant;  // as texts name it: "struct variant AssetBundleEntry::File"
};
// Every Kind needs a row, since show() dereferences its lookup without a test for the end. The
// rows need not follow the enum's order, but the size here and in variant_declaration() must
// agree.
constexpr std::array<KindName, 5> kKinds = {{
    {Kind::file, "file", "variant AssetBundleEntry::File"},
    {Kind::tree, "tree", "variant AssetBundleEntry::Tree"},
    {Kind::glob, "glob", "variant AssetBundleEntry::Glob"},
    {Kind::template_file, "template", "variant AssetBundleEntry::Template"},
    {Kind::version, "version", "variant AssetBundleEntry::Version"},
}};

// The fields of one variant, decoded like a record of their own.
const Declaration<AssetBundleEntry>& variant_declaration(const KindName& kind) {
  using R = AssetBundleEntry;
  // Built once, in the order of kKinds, so that a row and its declaration share an index.
  static const std::array<Declaration<R>, 5> declarations = [] {
    std::array<Declaration<R>, 5> out;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      out[i].name = kKinds[i].variant;
      out[i].strict = false;
      // The push order is the order of the array form: src, dest, required for file, tree and
      // glob; src, dest, replacements, required for template; dest alone for version.
      if (kKinds[i].kind != Kind::version) out[i].fields.push_back(required<String>("src", &R::src));
      out[i].fields.push_back(required<String>("dest", &R::dest));
      if (kKinds[i].kind == Kind::template_file) {
        out[i].fields.push_back(defaulted<StringMap>("replacements", &R::replacements, Json::object()));
      }
      if (kKinds[i].kind != Kind::version) out[i].fields.push_back(defaulted<Bool>("required", &R::required, true));
    }
    return out;
  }();
  // The index is the row's distance from the start of the table: the glob row is third, so it
  // gives declarations[2]. A reference to a KindName outside kKinds would make this subtraction
  // undefined.
  return declarations[static_cast<std::size_t>(&kind - kKinds.data())];
}

// The `kind` value at hand.
Decoded<const KindName*> decode_kind(Cursor& cursor) {
  if (cursor.type() != ValueType::string) return std::unexpected(cursor.invalid_type("variant identifier"));
  const std::string name = cursor.take_string();
  // The match is exact, so "File" is unknown. The result points into kKinds, as
  // variant_declaration() needs.
  const auto found = std::ranges::find(kKinds, name, &KindName::name);
  if (found == kKinds.end()) {
    std::vector<std::string_view> names;
    for (const auto& entry : kKinds) names.push_back(entry.name);
    return std::unexpected(cursor.value_failure(detail::unknown_name("variant", name, names)));
  }
  return &*found;
}

// The variant's fields are read once the whole entry is, as the members (or the
// elements after the tag) it holds.
Decoded<AssetBundleEntry> decode_variant(Cursor& cursor, const KindName& kind, Json fields) {
  auto entry = from_value(variant_declaration(kind), std::move(fields));
  if (!entry) return std::unexpected(cursor.record_failure(entry.error().message, true));
  // `kind` is no declared field, so without this line every entry would keep the default,
  // Kind::file.
  entry->kind = kind.kind;
  return std::move(*entry);
}

// An array holds the tag first and then the variant's fields in order.
Decoded<AssetBundleEntry> decode_entry_array(Cursor& cursor) {
  cursor.enter();
  auto more = cursor.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty array has no tag, which is reported like an object without `kind`.
  if (!*more) return std::unexpected(cursor.record_failure("missing field `kind`", true));
  cursor.push(std::size_t{0});
  auto kind = decode_kind(cursor);
  if (!kind) return std::unexpected(std::move(kind.error()));
  cursor.pop();
  // The tag is left out, so positions move down by one: ["file", "a.js", "out/a.js", false] leaves
  // ["a.js", "out/a.js", false], which lines up with src, dest, required.
  Json fields = Json::array();
  for (std::size_t index = 1;; ++index) {
    more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    cursor.push(index);
    auto value = cursor.take_json();
    if (!value) return std::unexpected(std::move(value.error()));
    cursor.pop();
    fields.push_back(std::move(*value));
  }
  return decode_variant(cursor, **kind, std::move(fields));
}

// The members of an object may come before `kind`, and their declaration is unknown until it is
// seen, so they are held as Json until the object ends.
Decoded<AssetBundleEntry> decode_entry(Cursor& cursor) {
  if (cursor.type() == ValueType::array) return decode_entry_array(cursor);
  if (cursor.type() != ValueType::object) {
    return std::unexpected(cursor.invalid_type("internally tagged enum AssetBundleEntry"));
  }
  cursor.enter();
  const KindName* kind = nullptr;
  Json members = Json::object();
  // Keeps each key as often as it occurs; `members` holds a repeated key once, with the last
  // value, and could not show the repeat.
  std::vector<std::string> keys;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // A second `kind` fails at once, before its value is loaded.
    if (**key == "kind" && kind) return std::unexpected(cursor.record_failure("duplicate field `kind`", false));
    cursor.push(**key);
    if (auto loaded = cursor.load_value(); !loaded) return std::unexpected(std::move(loaded.error()));
    if (**key == "kind") {
      auto found = decode_kind(cursor);
      if (!found) return std::unexpected(std::move(found.error()));
      kind = *found;
    } else {
      auto value = cursor.take_json();
      if (!value) return std::unexpected(std::move(value.error()));
      keys.push_back(**key);
      members[**key] = std::move(*value);
    }
    cursor.pop();
  }
  if (!kind) return std::unexpected(cursor.record_failure("missing field `kind`", true));
  // Repeats can be judged only now that the variant is known. Just its declared fields count:
  // `src` twice fails a file entry but not a version entry, which has no such field.
  for (const auto& field : variant_declaration(*kind).fields) {
    if (std::ranges::count(keys, field.name) > 1) {
      return std::unexpected(cursor.record_failure("duplicate field `" + std::string(field.name) + "`", true));
    }
  }
  return decode_variant(cursor, *kind, std::move(members));
}

}  // namespace

Decoded<std::vector<AssetBundleEntry>> AssetBundleEntryList::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::array) return std::unexpected(cursor.invalid_type("a sequence"));
  cursor.enter();
  std::vector<AssetBundleEntry> entries;
  for (std::size_t index = 0;; ++index) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The one successful way out; an empty array gives an empty list.
    if (!*more) return entries;
    cursor.push(index);
    auto entry = decode_entry(cursor);
    if (!entry) return std::unexpected(std::move(entry.error()));
    cursor.pop();
    entries.push_back(std::move(*entry));
  }
}

Json AssetBundleEntryList::show(const type& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    const auto& kind = *std::ranges::find(kKinds, entry.kind, &KindName::kind);
    Json shown = show_record(variant_declaration(kind), entry);
    // Added after the declared fields because the variant's declaration does not hold the tag.
    shown["kind"] = kind.name;
    out.push_back(std::move(shown));
  }
  return out;
}

Decoded<std::vector<Bookmark>> read_bookmark_list(std::string_view text) {
  return kind_from_text<List<Nested<Bookmark>>>(text);
}

}  // namespace zov::server::records
