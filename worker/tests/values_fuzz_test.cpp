/*
 * Runs mutated MessagePack streams through the checks for service values and for the WBA stream,
 * each of which returns an empty string when all is well. The seeds are a nested envelope, several
 * values in a row and an envelope cut short; mutation draws on a list of marker and UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_zov/values/msgpack_codec.hpp"
#include "mutate.hpp"
#include "zov/core/crypto.hpp"

// values_fuzz.cpp, wba_fuzz.cpp
std::string check_service_values(std::string_view input);
std::string check_wba_stream(std::string_view input);

namespace zov::worker {
namespace {

using namespace std::string_literals;

std::string encoded(const ServiceValue& value) {
  BoundedBuffer buffer = pipe_frame_buffer();
  (void)write_service_value(buffer, value);
  return buffer.bytes;
}

TEST(ServiceValueFuzz, DecoderAndWbaStreamMatchTheRulesWhateverThePieces) {
  const ServiceValue envelope(
      ValueMap{{"jsonrpc", "2.0"},
               {"kind", "request"},
               {"params", ServiceValue(ValueMap{{"a", ServiceValue(ValueArray{1, -2, 2.5, ServiceValue(), true})},
                                                {"b", ServiceValue(Binary{"\x00\x01"s})},
                                                {"s", "caf\xC3\xA9"}})}});
  // Twenty items exceed the fifteen a one-byte array header can hold, so the seeds include a
  // longer header.
  ValueArray wide;
  for (int i = 0; i < 20; ++i) wide.emplace_back(i * 1000);
  const std::vector<std::string> seeds = {
      encoded(envelope),
      encoded(ServiceValue(wide)) + encoded(envelope),
      encoded(ServiceValue(1.5f)) + encoded(ServiceValue(-70000)) + encoded(ServiceValue(std::string(40, 'x'))),
      encoded(envelope).substr(0, 25),
  };
  const auto inputs = testing::mutated_inputs(
      seeds,
      "\x80\x81\x90\x91\xa1\xa3\xc0\xc1\xc2\xc4\xc6\xca\xcb\xcc\xd0\xd3\xd4\xd9\xdb\xdc\xdd\xde\xdf\xe0\xff\x00\x01\x7f\xe2\x82\xed"s,
      9173);
  std::size_t decoded = 0;
  for (const auto& input : inputs) {
    const auto hex = to_hex({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(check_service_values(input), "") << hex;
    EXPECT_EQ(check_wba_stream(input), "") << hex;
    // Counts inputs whose first value decodes.
    decoded += decode_msgpack_value(input, {kFrameByteLimit}).has_value();
  }
  // Without this floor of a tenth, mutations that all failed early would still pass, having
  // exercised little but error paths.
  EXPECT_GT(decoded, inputs.size() / 10);
}

}  // namespace
}  // namespace zov::worker
