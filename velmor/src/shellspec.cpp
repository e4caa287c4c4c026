#include "velmor/shellspec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "zov/core/fd.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/text.hpp"

namespace zov::velmor {
namespace {

constexpr std::size_t kYamlNodeLimit = 1000000;
constexpr std::size_t kYamlDepthLimit = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// `port` on 127.0.0.1 (0: the kernel's choice), left held by a connection to itself in TIME_WAIT:
// its own end, closed first, keeps the port for a minute from any bind without SO_REUSEADDR
// (another reservation, the kernel's choice for port 0), while a listener with it (as servers
// set it) binds there at once.
Result<std::uint16_t> reserve_loopback(std::uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("failed to reserve free port", os_error(errno));
  sockaddr_in addr = loopback(port);
  // Bound without SO_REUSEADDR, so that a port another reservation holds is refused; set after, so
  // that the held end has it, as a server's listener will.
  const int on = 1;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::listen(listener.get(), 1) != 0)
    return fail("failed to reserve free port", os_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("failed to read free port: " + os_error(errno).message());
  const std::uint16_t bound = ntohs(addr.sin_port);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.valid() && ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }  // the accepted end closes first, then the client: the port's end waits in TIME_WAIT
  return bound;
}

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
std::uint16_t ephemeral_ports_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  return range >> first && first > 2048 && first <= 65535 ? static_cast<std::uint16_t>(first) : 32768;
}

// The shell binds the port some time after it is reserved. A port the kernel picks for a listener
// bound to port 0 is one it hands to every other such listener and to outgoing connections too; a
// random port below that range, held in TIME_WAIT, is taken by neither, nor by another
// reservation. The kernel's choice only when no such port is free.
Result<std::uint16_t> reserve_free_port() {
  static const std::uint16_t below = ephemeral_ports_start();
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(below / 2, below - 1u);
  for (int attempt = 0; attempt < 32; ++attempt) {
    if (auto port = reserve_loopback(static_cast<std::uint16_t>(pick(random)))) return port;
  }
  return reserve_loopback(0);
}

std::string lookup(const std::map<std::string, std::string>& map, std::string_view name) {
  auto it = map.find(std::string(name));
  return it == map.end() ? std::string() : it->second;
}

Result<std::string> resolve_placeholder(std::string_view name, const ShellspecContext& context, FreePortSlot& slot) {
  if (name.empty()) return std::string();
  if (name == "free_port") {
    if (!slot.port) {
      auto port = reserve_free_port();
      if (!port) return fail(port.error());
      slot.port = *port;
    }
    return std::to_string(*slot.port);
  }
  if (name.starts_with("env:")) return lookup(context.env, name.substr(4));
  if (name.starts_with("ctx:")) return lookup(context.ctx, name.substr(4));
  if (auto it = context.ctx.find(std::string(name)); it != context.ctx.end()) return it->second;
  if (name == "shellspec_dir" && !context.document_dir.empty()) return context.document_dir;
  return lookup(context.env, name);
}

// One placeholder of a string: where its "${" begins, one past its "}", and its trimmed name.
struct Placeholder {
  std::size_t begin;
  std::size_t end;
  std::string_view name;
};

// The placeholders of a text, left to right: each "${" up to the first "}" after it.
std::vector<Placeholder> find_placeholders(std::string_view text) {
  std::vector<Placeholder> found;
  std::size_t from = 0;
  for (;;) {
    const auto open = text.find("${", from);
    if (open == std::string_view::npos) return found;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) return found;
    found.push_back({open, close + 1, trim(text.substr(open + 2, close - open - 2))});
    from = close + 1;
  }
}

Result<std::string> expand_string(std::string_view text, const ShellspecContext& context, FreePortSlot& slot) {
  std::string out;
  std::size_t at = 0;
  for (const auto& placeholder : find_placeholders(text)) {
    out.append(text.substr(at, placeholder.begin - at));
    auto value = resolve_placeholder(placeholder.name, context, slot);
    if (!value) return fail(value.error());
    out += *value;
    at = placeholder.end;
  }
  out.append(text.substr(at));
  return out;
}

// One word of a command string: its literal bytes, and the placeholders that go in at given offsets.
struct CommandWord {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> placeholders;  // (offset in text, index)
};

// Splits a command string into words with POSIX-shell quoting. Each placeholder is taken whole as
// ordinary characters wherever it stands, so it never opens or closes a quote, escapes a character
// or starts a comment. None when the quoting is broken.
std::optional<std::vector<CommandWord>> split_command_words(std::string_view text,
                                                            const std::vector<Placeholder>& placeholders) {
  std::vector<CommandWord> words;
  std::size_t next = 0;  // the first placeholder not yet passed; positions only move forward
  auto placeholder_at = [&](std::size_t at) -> std::optional<std::size_t> {
    while (next < placeholders.size() && placeholders[next].begin < at) ++next;
    if (next < placeholders.size() && placeholders[next].begin == at) return next;
    return std::nullopt;
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && is_blank(text[i])) ++i;
    if (i == n) return words;
    if (text[i] == '#') {
      while (i < n && text[i] != '\n') {
        const auto inside = placeholder_at(i);
        i = inside ? placeholders[*inside].end : i + 1;
      }
      if (i < n) ++i;
      continue;
    }
    CommandWord word;
    bool started = false;  // a line continuation alone makes no word, as in sh
    auto take = [&](std::size_t index) {
      word.placeholders.emplace_back(word.text.size(), index);
      i = placeholders[index].end;
      started = true;
    };
    while (i < n && !is_blank(text[i])) {
      if (auto placeholder = placeholder_at(i)) {
        take(*placeholder);
        continue;
      }
      const char c = text[i];
      if (c == '\'') {
        for (++i;;) {
          if (i >= n) return std::nullopt;
          if (auto placeholder = placeholder_at(i)) {
            take(*placeholder);
          } else if (text[i] == '\'') {
            ++i;
            break;
          } else {
            word.text.push_back(text[i++]);
          }
        }
        started = true;
      } else if (c == '"') {
        for (++i;;) {
          if (i >= n) return std::nullopt;
          if (auto placeholder = placeholder_at(i)) {
            take(*placeholder);
            continue;
          }
          const char d = text[i];
          if (d == '"') {
            ++i;
            break;
          }
          if (d != '\\') {
            word.text.push_back(d);
            ++i;
            continue;
          }
          if (i + 1 >= n) return std::nullopt;
          const char e = text[i + 1];
          if (auto placeholder = placeholder_at(i + 1)) {
            word.text.push_back('\\');
            take(*placeholder);
            continue;
          }
          if (e == '"' || e == '$' || e == '\\' || e == '`') {
            word.text.push_back(e);
          } else if (e != '\n') {
            word.text.push_back('\\');
            word.text.push_back(e);
          }
          i += 2;
        }
        started = true;
      } else if (c == '\\') {
        if (i + 1 >= n) return std::nullopt;
        if (auto placeholder = placeholder_at(i + 1)) {
          take(*placeholder);
          continue;
        }
        if (text[i + 1] != '\n') {
          word.text.push_back(text[i + 1]);
          started = true;
        }
        i += 2;
      } else {
        word.text.push_back(c);
        ++i;
        started = true;
      }
    }
    if (started) words.push_back(std::move(word));
  }
}

Result<std::string> fill_word(const CommandWord& word, const std::vector<Placeholder>& placeholders,
                              const ShellspecContext& context, FreePortSlot& slot) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [offset, index] : word.placeholders) {
    out.append(word.text, at, offset - at);
    auto value = resolve_placeholder(placeholders[index].name, context, slot);
    if (!value) return fail(value.error());
    out += *value;
    at = offset;
  }
  out.append(word.text, at);
  return out;
}

// Command strings of a document split before their placeholders were filled, by shell key;
// none marks broken quoting.
using SplitCommands = std::map<std::string, std::optional<std::vector<std::string>>>;

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Decimal float text: sign, digits with an optional point, an optional exponent; at least one digit.
bool is_decimal_float(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const auto exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    if (power.empty() || !all_digits(power)) return false;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  return (!whole.empty() || !fraction.empty()) && all_digits(whole) && all_digits(fraction);
}

// Rust-style float text: a decimal float, or inf, infinity and nan in any case, with an optional sign.
std::optional<double> parse_float_text(const std::string& text) {
  std::string_view word = text;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  const bool special = ascii_iequals(word, "inf") || ascii_iequals(word, "infinity") || ascii_iequals(word, "nan");
  if (!special && !is_decimal_float(text)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

std::string env_value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : to_compact(value); }

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Result<ShellspecReadiness> parse_readiness(const Json& value, const std::string& id) {
  if (!value.is_object()) return fail("shellspec '" + id + "' readiness must be an object");
  ShellspecReadiness readiness;
  const Json* type = member(value, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>().empty())
    return fail("shellspec '" + id + "' readiness.type is required");
  readiness.type = type->get<std::string>();
  if (const Json* timeout = member(value, "timeout")) {
    if (timeout->is_number()) {
      readiness.timeout = timeout->get<double>();
    } else if (timeout->is_string()) {
      readiness.timeout = parse_float_text(timeout->get<std::string>()).value_or(30.0);
    }
  }
  if (const Json* pattern = member(value, "pattern"); pattern && pattern->is_string())
    readiness.pattern = pattern->get<std::string>();
  if (const Json* host = member(value, "host"); host && host->is_string()) readiness.host = host->get<std::string>();
  readiness.port = parse_u16_value(member(value, "port"));
  return readiness;
}

// `presplit`: the words of a command string split before its placeholders were filled (none: broken
// quoting); without it a command string is split as it stands.
Result<std::vector<std::string>> parse_command(const Json* command, const std::string& id,
                                               const std::optional<std::vector<std::string>>* presplit) {
  if (!command) return fail("shellspec '" + id + "' command is required");
  std::vector<std::string> words;
  if (command->is_string()) {
    auto split = presplit ? *presplit : split_shell_words(command->get<std::string>());
    if (!split) return fail("shellspec '" + id + "' command string has invalid quoting");
    words = std::move(*split);
  } else if (command->is_array()) {
    for (const auto& element : *command) {
      if (!element.is_string()) return fail("shellspec '" + id + "' command array must contain only strings");
      words.push_back(element.get<std::string>());
    }
  } else {
    return fail("shellspec '" + id + "' command must be a string or string array");
  }
  if (words.empty()) return fail("shellspec '" + id + "' command cannot be empty");
  return words;
}

// YAML 1.2 core-schema resolution of a plain scalar.
Json plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  const std::string_view digits = text.front() == '+' || text.front() == '-' ? std::string_view(text).substr(1) : text;
  if (!digits.empty() && all_digits(digits)) {
    std::int64_t value = 0;
    const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  if (is_decimal_float(text)) return std::strtod(text.c_str(), nullptr);
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") return HUGE_VAL;
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -HUGE_VAL;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return NAN;
  return text;
}

Result<Json> yaml_to_json(const YAML::Node& node, std::size_t depth, std::size_t& budget) {
  if (depth > kYamlDepthLimit) return fail("shellspec YAML nests too deeply");
  if (budget == 0) return fail("shellspec YAML has too many nodes");
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Json(nullptr);
    case YAML::NodeType::Scalar:
      // A quoted scalar is tagged "!": it stays a string.
      return node.Tag() == "!" ? Json(node.Scalar()) : plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto value = yaml_to_json(item, depth + 1, budget);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& item : node) {
        if (!item.first.IsScalar()) return fail("shellspec YAML keys must be scalars");
        auto value = yaml_to_json(item.second, depth + 1, budget);
        if (!value) return value;
        out[item.first.Scalar()] = std::move(*value);
      }
      return out;
    }
  }
  return Json(nullptr);
}

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  auto words = split_command_words(text, {});
  if (!words) return std::nullopt;
  std::vector<std::string> out;
  for (auto& word : *words) out.push_back(std::move(word.text));
  return out;
}

Result<Json> parse_log_codecs(const Json* value) {
  if (!value || value->is_null()) return Json::object();
  if (!value->is_object()) return fail("log_codecs must be a mapping");
  for (const auto& [key, codec] : value->items()) {
    if (key != "stdout" && key != "stderr") return fail("log_codecs keys must be stdout or stderr");
    if (!codec.is_string() || (codec != "text" && codec != "json" && codec != "messagepack"))
      return fail("log codec must be text, json, or messagepack");
  }
  return *value;
}

std::optional<std::uint16_t> parse_u16_value(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= 65535) return static_cast<std::uint16_t>(number);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0 && number <= 65535) return static_cast<std::uint16_t>(number);
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

Result<Json> expand_shellspec_placeholders(const Json& value, const ShellspecContext& context, FreePortSlot& slot) {
  if (value.is_string()) {
    auto expanded = expand_string(value.get_ref<const std::string&>(), context, slot);
    if (!expanded) return fail(expanded.error());
    return Json(std::move(*expanded));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) {
      auto expanded = expand_shellspec_placeholders(element, context, slot);
      if (!expanded) return expanded;
      out.push_back(std::move(*expanded));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, element] : value.items()) {
      auto expanded = expand_shellspec_placeholders(element, context, slot);
      if (!expanded) return expanded;
      out[name] = std::move(*expanded);
    }
    return out;
  }
  return value;
}

namespace {

// `commands`, when given, holds the shell's command string already split (see below).
Result<ShellspecEntry> parse_entry(const Json& document, const std::string& shell_key, const SplitCommands* commands) {
  const Json* shells = document.is_object() ? member(document, "shells") : nullptr;
  if (!shells || !shells->is_object()) return fail("shellspec document missing shells object");
  const Json* raw = member(*shells, shell_key.c_str());
  if (!raw || !raw->is_object()) return fail("shellspec id '" + shell_key + "' not found");
  const Json& spec = *raw;

  ShellspecEntry entry;
  const Json* id = member(spec, "id");
  entry.id = id && id->is_string() ? id->get<std::string>() : shell_key;
  const Json* backend = member(spec, "backend");
  entry.backend = backend && backend->is_string() ? ascii_lower(backend->get<std::string>()) : "proc";
  const std::optional<std::vector<std::string>>* presplit = nullptr;
  if (commands)
    if (auto it = commands->find(shell_key); it != commands->end()) presplit = &it->second;
  auto command = parse_command(member(spec, "command"), entry.id, presplit);
  if (!command) return fail(command.error());
  entry.command = std::move(*command);
  if (const Json* cwd = member(spec, "cwd"); cwd && cwd->is_string() && !cwd->get_ref<const std::string&>().empty())
    entry.cwd = cwd->get<std::string>();
  if (const Json* env = member(spec, "env"); env && env->is_object())
    for (const auto& [name, value] : env->items()) entry.env[name] = env_value_text(value);
  if (const Json* subgroups = member(spec, "subgroups"); subgroups && subgroups->is_array())
    for (const auto& element : *subgroups)
      if (element.is_string()) entry.subgroups.push_back(element.get<std::string>());
  if (const Json* ui = member(spec, "ui"); ui && ui->is_object()) entry.ui = *ui;
  if (const Json* debug = member(spec, "debug"); debug && debug->is_object()) entry.debug = *debug;
  const Json* pty_mode = member(spec, "pty_mode");
  entry.pty_mode = pty_mode && pty_mode->is_string() ? pty_mode->get<std::string>() : "raw";
  if (const Json* autostart = member(spec, "autostart"); autostart && autostart->is_boolean())
    entry.autostart = autostart->get<bool>();
  if (const Json* readiness = member(spec, "readiness")) {
    auto parsed = parse_readiness(*readiness, entry.id);
    if (!parsed) return fail(parsed.error());
    entry.readiness = std::move(*parsed);
  }
  auto codecs = parse_log_codecs(member(spec, "log_codecs"));
  if (!codecs) return fail(codecs.error());
  entry.log_codecs = std::move(*codecs);
  return entry;
}

struct ExpandedDocument {
  Json document;
  SplitCommands commands;
};

// Expands the whole document. A command string is split into words first, with each placeholder
// taken as ordinary characters, and the placeholders are filled inside their words afterwards: a
// value holding blanks or quotes never adds, drops or reshapes arguments, and the quoting is judged
// on the document's own text.
Result<ExpandedDocument> expand_shellspec_document(const Json& document, const ShellspecContext& context,
                                                   FreePortSlot& slot) {
  auto expanded = expand_shellspec_placeholders(document, context, slot);
  if (!expanded) return fail(expanded.error());
  ExpandedDocument out{std::move(*expanded), {}};
  const Json* shells = document.is_object() ? member(document, "shells") : nullptr;
  if (!shells || !shells->is_object()) return out;
  for (const auto& [key, spec] : shells->items()) {
    const Json* command = spec.is_object() ? member(spec, "command") : nullptr;
    if (!command || !command->is_string()) continue;
    const std::string& text = command->get_ref<const std::string&>();
    const auto placeholders = find_placeholders(text);
    auto words = split_command_words(text, placeholders);
    if (!words) {
      out.commands.emplace(key, std::nullopt);
      continue;
    }
    std::vector<std::string> filled;
    for (const auto& word : *words) {
      auto value = fill_word(word, placeholders, context, slot);
      if (!value) return fail(value.error());
      filled.push_back(std::move(*value));
    }
    out.commands.emplace(key, std::move(filled));
  }
  return out;
}

}  // namespace

Result<ShellspecEntry> parse_shellspec_document(const Json& document, const std::string& shell_key) {
  return parse_entry(document, shell_key, nullptr);
}

Result<ShellspecEntry> parse_shellspec_with_context(const Json& document, const std::string& shell_key,
                                                    const ShellspecContext& context) {
  FreePortSlot slot;
  auto expanded = expand_shellspec_document(document, context, slot);
  if (!expanded) return fail(expanded.error());
  return parse_entry(expanded->document, shell_key, &expanded->commands);
}

Result<std::vector<ShellspecEntry>> prepare_shellspec_apply(const Json& document, const ShellspecContext& context) {
  FreePortSlot slot;
  auto expanded = expand_shellspec_document(document, context, slot);
  if (!expanded) return fail(expanded.error());
  const Json* shells = expanded->document.is_object() ? member(expanded->document, "shells") : nullptr;
  if (!shells || !shells->is_object()) return fail("shellspec document missing shells object");
  std::vector<ShellspecEntry> entries;
  // Object members are held in byte order of their names already.
  for (const auto& [key, value] : shells->items()) {
    auto entry = parse_entry(expanded->document, key, &expanded->commands);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<Json> shellspec_yaml_to_json(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    std::size_t budget = kYamlNodeLimit;
    return yaml_to_json(root, 0, budget);
  } catch (const YAML::Exception& e) {
    return fail("invalid shellspec YAML", Error(e.what()));
  }
}

}  // namespace zov::velmor
