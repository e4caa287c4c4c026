// One input through every entry point of the JSON text reader. libFuzzer calls it
// through LLVMFuzzerTestOneInput (clang builds); core_json_text_test runs it over a
// fixed corpus so that every build exercises it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zov/core/json_text.hpp"

using namespace zov::json_text;

// What went wrong, or an empty string when the reader held up.
std::string check_json_text(std::string_view input) {
  const auto value = parse(input);

  // Skipping the document validates exactly what building it does.
  Reader reader(input);
  auto skipped = reader.skip_value();
  const auto end = skipped ? reader.next() : std::unexpected(skipped.error());
  if (value.has_value() != end.has_value()) return "skip_value and parse disagree on acceptance";
  if (!value && value.error() != end.error()) {
    return "skip_value says \"" + end.error().to_string() + "\", parse says \"" + value.error().to_string() + "\"";
  }
  if (value && *end != Token::end_of_document) return "skip_value stopped before the end";

  const auto list = parse_string_list(input);
  if (list && !value) return "parse_string_list accepted what parse refused";
  if (list && *value != nlohmann::json(*list)) return "parse_string_list and parse read different strings";
  if (value && value->is_array() && !list &&
      std::all_of(value->begin(), value->end(), [](const auto& item) { return item.is_string(); })) {
    return "parse_string_list refused an array of strings: " + list.error().to_string();
  }

  if (!value) return {};
  const auto again = parse(value->dump());
  if (!again) return "its own dump is refused: " + again.error().to_string();
  if (*again != *value) return "its dump reads back as a different value";
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check_json_text({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
