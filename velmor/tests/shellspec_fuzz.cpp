// Shellspec documents from outside: one input read as JSON when it opens with '{' and as YAML
// otherwise, then expanded and read into entries the ways the runtime does, and its text split
// into shell words. libFuzzer calls it through LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmor/shellspec.hpp"
#include "zov/core/json_text.hpp"

using namespace zov;

namespace {

std::string check(std::string_view input) {
  (void)velmor::split_shell_words(input);

  Result<Json> document = input.starts_with('{') ? [&]() -> Result<Json> {
    auto parsed = json_text::parse(input);
    if (!parsed) return fail(parsed.error().to_string());
    return std::move(*parsed);
  }()
                                                 : velmor::shellspec_yaml_to_json(input);
  if (!document) return {};

  velmor::ShellspecContext context;
  context.ctx = {{"repo_root", "/repo"}, {"port", "8089"}, {"name", "a b 'c'"}};
  context.env = {{"HOME", "/home/user"}, {"EMPTY", ""}};
  velmor::FreePortSlot slot;
  (void)velmor::expand_shellspec_placeholders(*document, context, slot);
  auto entries = velmor::prepare_shellspec_apply(*document, context);
  if (document->is_object()) {
    if (auto shells = document->find("shells"); shells != document->end() && shells->is_object()) {
      for (const auto& [key, value] : shells->items()) {
        (void)velmor::parse_shellspec_document(*document, key);
        auto expanded = velmor::parse_shellspec_with_context(*document, key, context);
        if (entries && !expanded) return "an entry that prepare accepts fails alone: " + expanded.error().message();
      }
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
