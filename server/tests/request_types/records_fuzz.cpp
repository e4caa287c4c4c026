// One JSON text through the record decoders of every carrier. libFuzzer calls it through
// LLVMFuzzerTestOneInput (clang builds); request_types_test runs it over deterministic
// random documents in every build.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/app_records.hpp"
#include "request_types/content_search_records.hpp"
#include "request_types/http_records.hpp"

using namespace zov;
using namespace zov::server::records;

namespace {

// Whether some object of the document repeats a key; the JSON value keeps only the last.
bool repeats_a_key(std::string_view text) {
  json_text::Reader reader(text);
  std::vector<std::set<std::string>> objects;
  for (;;) {
    const auto token = reader.next();
    if (!token || *token == json_text::Token::end_of_document) return false;
    if (*token == json_text::Token::begin_object) objects.emplace_back();
    if (*token == json_text::Token::end_object) objects.pop_back();
    if (*token == json_text::Token::key && !objects.back().emplace(reader.text()).second) return true;
  }
}

template <class R>
std::string check_record(const Declaration<R>& declaration, std::string_view input,
                         const std::expected<Json, json_text::TextError>& document) {
  const auto from_text_carrier = from_text(declaration, input);
  if (from_text_carrier && !document) return std::string(declaration.name) + " accepted text that is not JSON";
  // An array longer than its record is refused as "trailing characters" where the record
  // stops reading, well-formed or not; any other syntax failure is the reader's own.
  const bool longer_array = !from_text_carrier && from_text_carrier.error().message == "trailing characters";
  if (!from_text_carrier && from_text_carrier.error().syntax && !longer_array) {
    if (document) return std::string(declaration.name) + " called well-formed JSON malformed: " + from_text_carrier.error().text();
    if (from_text_carrier.error().text() != document.error().to_string()) {
      return std::string(declaration.name) + " reports another syntax failure than the reader: " +
             from_text_carrier.error().text() + " / " + document.error().to_string();
    }
  }
  if (!document) return {};
  const auto from_value_carrier = from_value(declaration, *document);
  if (repeats_a_key(input)) return {};
  if (from_text_carrier.has_value() != from_value_carrier.has_value()) {
    return std::string(declaration.name) + " carriers disagree: " +
           (from_text_carrier ? from_value_carrier.error().text() : from_text_carrier.error().text());
  }
  if (from_text_carrier && show_record(declaration, *from_text_carrier) != show_record(declaration, *from_value_carrier)) {
    return std::string(declaration.name) + " carriers decode different records";
  }
  return {};
}

}  // namespace

// What went wrong, or an empty string when the decoders held up.
std::string check_records(std::string_view input) {
  const auto document = json_text::parse(input);
  for (const auto& problem : {check_record(OpenRequest::declaration(), input, document),
                              check_record(IntentRequest::declaration(), input, document),
                              check_record(DebugRequest::declaration(), input, document),
                              check_record(Bookmark::declaration(), input, document),
                              check_record(SearchContentRequest::get_declaration(), input, document)}) {
    if (!problem.empty()) return problem;
  }
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check_records({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
