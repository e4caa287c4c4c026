/*
 * Reads an app directory's manifest.json into an AppManifest, and gives a record even when the
 * file cannot be used. Problems are handled at two levels: alias errors are collected in
 * service_errors beside the fields that were read, while an unreadable file, bad JSON or a bad
 * readiness_support discards the reading and leaves a bare record named after the directory. Most
 * other fields of the wrong type count as absent and take a default without a message. Both paths
 * share located_record for the id and the paths.
 */
#include "apps/manifest.hpp"

#include <fmt/format.h>

#include "zov/core/durable_file.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

// The size limit given to read_file for one manifest, 16 MiB.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// An absent key or a value that is not a string gives none, but blank text gives an empty string.
// Callers for which blank means missing must test for that themselves, as the id and the blueprint
// do.
std::optional<std::string> trimmed_string(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(trim(value->get_ref<const std::string&>()));
}

std::optional<Json> object_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

bool bool_member(const Json& object, const char* key, bool fallback) {
  const Json* value = member(object, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A path that cannot be resolved, for instance because nothing exists there, comes back unchanged,
// so a missing manifest still has a path to show.
fs::path canonical_or(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}


Result<Json> read_manifest_object(const fs::path& manifest_path) {
  const std::string shown = path_to_lossy_string(manifest_path);
  auto text = read_file(manifest_path, kMaxManifestBytes);
  if (!text) {
    // The system's own text without read_file's wording around it.
    return fail("manifest load failed: " + shown, Error(text.error().chain().back()));
  }
  // Checked before parsing, so badly encoded bytes are reported as a load failure and not as a
  // JSON syntax error.
  if (!is_valid_utf8(*text)) return fail("manifest load failed: " + shown, Error("stream did not contain valid UTF-8"));
  auto value = json_text::parse(*text);
  if (!value) return fail("manifest parse failed: " + shown, Error(value.error().to_string()));
  if (!value->is_object()) return fail("manifest root must be a JSON object");
  return std::move(*value);
}

// A bad item is reported and skipped while the rest are kept. For ["a", " a ", "", 3] the result
// is just "a", with three errors: a duplicate, an empty item at index 2 and a non-string at index
// 3.
std::vector<std::string> read_aliases(const Json& manifest, std::vector<std::string>& errors) {
  std::vector<std::string> aliases;
  const Json* value = member(manifest, "id_aliases");
  if (!value) return aliases;
  if (!value->is_array()) {
    errors.emplace_back("manifest field 'id_aliases' must be an array of strings");
    return aliases;
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      errors.push_back(fmt::format("manifest field 'id_aliases[{}]' must be a string", i));
      continue;
    }
    std::string alias(trim(item.get_ref<const std::string&>()));
    if (alias.empty()) {
      errors.push_back(fmt::format("manifest field 'id_aliases[{}]' must not be empty", i));
    } else if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) {
      errors.push_back(fmt::format("duplicate app id alias '{}'", alias));
    } else {
      aliases.push_back(std::move(alias));
    }
  }
  return aliases;
}

// The path and the modules are read independently, so a bad path keeps the default without losing
// the modules. Unlike aliases, module items that are blank or not strings are dropped without an
// error.
void read_services(const Json& manifest, AppManifest& app) {
  app.services_path = "services";
  auto services = object_member(manifest, "services");
  if (!services) return;
  if (auto path = trimmed_string(*services, "path"); path && !path->empty()) app.services_path = *path;
  const Json* modules = member(*services, "modules");
  if (!modules || !modules->is_array()) return;
  for (const auto& item : *modules) {
    if (!item.is_string()) continue;
    std::string module(trim(item.get_ref<const std::string&>()));
    if (!module.empty()) app.service_modules.push_back(std::move(module));
  }
}

AppShell worker_shell() {
  AppShell shell;
  shell.subgroup = kWorkerSubgroup;
  return shell;
}

// Gives at most one shell. A usable entry in the manifest wins over the default file on disk.
std::vector<AppShell> read_worker_shell(const Json& manifest, const fs::path& dir) {
  auto spec = object_member(manifest, "shellspec");
  if (spec && !spec->empty()) {
    const Json* found = member(*spec, "app_worker");
    // "worker" is tried only when "app_worker" is absent; an "app_worker" that is blank or of
    // another type goes on to the file check below.
    if (!found) found = member(*spec, "worker");
    if (found && found->is_string()) {
      std::string ref(trim(found->get_ref<const std::string&>()));
      if (!ref.empty()) {
        AppShell shell = worker_shell();
        shell.ref = std::move(ref);
        return {std::move(shell)};
      }
    } else if (found && found->is_object()) {
      AppShell shell = worker_shell();
      // An inline spec is kept without a ref, and launch_app_shells refuses such a shell with an
      // error.
      shell.inline_spec = *found;
      return {std::move(shell)};
    }
  }
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it counts as no file, and the app
  // then has no shells.
  if (!fs::exists(dir / "shellspec" / "app_worker.yaml", ec)) return {};
  AppShell shell = worker_shell();
  shell.ref = kDefaultWorkerRef;
  return {std::move(shell)};
}

// What every record has, read or not: where it lives.
AppManifest located_record(const fs::path& dir, const std::string& dir_name, const AppRoot& root, std::string id) {
  AppManifest app;
  app.id = std::move(id);
  app.dir_name = dir_name;
  app.root_dir = canonical_or(dir);
  app.manifest_path = canonical_or(dir / "manifest.json");
  app.source_kind = root.kind;
  app.source_root = canonical_or(root.path);
  // Built from the id, so the id must be final before this function is called.
  app.asset_base_url = "/apps/by-id/" + app.id;
  return app;
}

Result<AppManifest> read_manifest(const fs::path& dir, const std::string& dir_name, const AppRoot& root) {
  auto manifest = read_manifest_object(dir / "manifest.json");
  if (!manifest) return fail(manifest.error());
  const Json& raw = *manifest;

  std::vector<std::string> errors;
  std::string id = trimmed_string(raw, "id").value_or("");
  // An absent, blank or non-string id falls back to the directory's name.
  if (id.empty()) id = dir_name;
  auto aliases = read_aliases(raw, errors);
  AppManifest app = located_record(dir, dir_name, root, std::move(id));
  app.id_aliases = std::move(aliases);
  app.entrypoints = object_member(raw, "entrypoints").value_or(Json::object());
  read_services(raw, app);
  app.proxy_shell = object_member(raw, "proxy_shell");
  app.framework_shell_ui = object_member(raw, "framework_shell_ui");
  app.name = trimmed_string(raw, "name").value_or(app.id);
  app.description = trimmed_string(raw, "description").value_or("");
  app.shells = read_worker_shell(raw, dir);
  app.icon_src_raw = trimmed_string(raw, "icon_src").value_or("");
  app.icon_text = trimmed_string(raw, "icon_text").value_or("");
  app.icon_emoji = trimmed_string(raw, "icon_emoji").value_or("");
  app.fullscreen = bool_member(raw, "fullscreen", false);
  if (const Json* readiness = member(raw, "readiness_support")) {
    if (readiness->is_boolean()) {
      app.readiness_support = readiness->get<bool>();
    } else if (readiness->is_string() && readiness->get_ref<const std::string&>() == "pipe") {
      // The text must be exactly "pipe", without trimming. It sets the same flag as true, so the
      // difference between the two survives only in `raw`.
      app.readiness_support = true;
    } else {
      // Returning here drops everything read so far, including the alias errors;
      // parse_app_manifest then builds the bare record.
      return fail("readiness_support must be a boolean or \"pipe\"");
    }
  }
  app.enabled = bool_member(raw, "enabled", true);
  // `raw` refers to the object moved here, so every read of it must come before this line.
  app.raw = std::move(*manifest);
  app.service_errors = std::move(errors);
  return app;
}

}  // namespace

// An absent ref or inline spec leaves its key out, while an absent label is written as null.
Json app_shell_json(const AppShell& shell) {
  Json out = Json::object();
  if (shell.ref) out["ref"] = *shell.ref;
  if (shell.inline_spec) out["inline_spec"] = *shell.inline_spec;
  out["label"] = shell.label ? Json(*shell.label) : Json(nullptr);
  out["subgroup"] = shell.subgroup;
  out["wait_ready"] = shell.wait_ready;
  out["env"] = shell.env;
  out["ui"] = shell.ui;
  return out;
}

AppManifest parse_app_manifest(const fs::path& dir, const std::string& dir_name, const AppRoot& root) {
  auto read = read_manifest(dir, dir_name, root);
  if (read) return std::move(*read);
  // The directory's name serves as the id here, even if the manifest held an id of its own before
  // the reading failed.
  AppManifest app = located_record(dir, dir_name, root, dir_name);
  app.name = dir_name;
  app.services_path = "services";
  app.service_errors.push_back("manifest load failed: " + read.error().chain_text());
  return app;
}

// Trimmed, with blank treated as none. The launcher joins the result onto the app's root
// directory.
std::optional<std::string> backend_blueprint(const AppManifest& app) {
  auto blueprint = trimmed_string(app.entrypoints, "backend_blueprint");
  if (!blueprint || blueprint->empty()) return std::nullopt;
  return blueprint;
}

}  // namespace zov::server
