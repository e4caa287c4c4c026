// One byte stream through the service-value decoder, whole and in pieces. libFuzzer calls it through its entry file
// (clang builds); worker_values_test runs it over deterministic random streams in every build.
//
// The oracle is a plain recursive decoder written from the rules, pulling bytes as it needs them:
// the resumable decoder and the whole-buffer one must agree with it on every value and every
// failure text.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/values/json_values.hpp"
#include "code_zov/values/msgpack_codec.hpp"
#include "zov/core/utf8.hpp"

using namespace zov;
using namespace zov::worker;

namespace {

// Thrown from any depth of the recursion and caught in by_reference, where its text becomes the
// outcome's error.
struct Failure {
  std::string text;
};

// The rules, read literally: checks before reads, every read bounded by the byte budget.
struct Reference {
  // One instance decodes one value: pos is where it starts in the whole input, and the two budgets
  // count down across everything nested in it. by_reference makes a new one for the next value,
  // which resets both.
  std::string_view input;
  std::size_t pos = 0;
  std::size_t bytes;
  std::size_t nodes;

  // The budget is checked before the input, so a declared length beyond the limit is reported as
  // such even when the bytes aren't there. With a limit of 16, the marker 0xd9 and its length byte
  // 20 leave 14; 14 is less than 20, so the limit error wins over the end of the input.
  std::string take(std::size_t n) {
    if (bytes < n) throw Failure{"frame byte limit exceeded"};
    bytes -= n;
    if (input.size() - pos < n) throw Failure{"failed to fill whole buffer"};
    std::string out(input.substr(pos, n));
    pos += n;
    return out;
  }
  // Reads big-endian: the bytes 01 02 give 258. The cast to an unsigned byte keeps a char such as
  // 0xff from being sign-extended over the higher bits.
  std::uint64_t number(std::size_t n) {
    std::uint64_t v = 0;
    for (char c : take(n)) v = (v << 8) | static_cast<std::uint8_t>(c);
    return v;
  }
  // The whole text is taken before its UTF-8 is checked, so a short input wins over a bad byte in
  // it. An error without a length means that the text stops in the middle of a character.
  std::string text(std::size_t n) {
    std::string s = take(n);
    if (auto e = find_utf8_error(s)) {
      if (e->error_len)
        throw Failure{"invalid utf-8 sequence of " + std::to_string(*e->error_len) + " bytes from index " +
                      std::to_string(e->valid_up_to)};
      throw Failure{"incomplete utf-8 byte sequence from index " + std::to_string(e->valid_up_to)};
    }
    return s;
  }
  // The count is refused before any item is read. The array's own node is already spent: with a
  // budget of 2, an array of two items finds 1 left and fails. Passing here reserves nothing, so
  // nested items can still use up the budget in value().
  ServiceValue array(std::uint64_t n, std::size_t depth) {
    if (n > nodes) throw Failure{"container node budget exceeded"};
    ValueArray items;
    for (std::uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
    return ServiceValue(std::move(items));
  }
  ServiceValue map(std::uint64_t n, std::size_t depth) {
    // Each pair needs a node for its key and one for its item, hence half. With 3 nodes in all,
    // the map itself takes one and exactly one pair fits.
    if (n > nodes / 2) throw Failure{"container node budget exceeded"};
    ValueMap entries;
    std::set<std::string> keys;
    for (std::uint64_t i = 0; i < n; ++i) {
      // A key is decoded as an ordinary value first, so an error inside it comes before the
      // complaint about its type. A duplicate is reported before its item is read.
      ServiceValue key = value(depth + 1);
      auto* name = key.get_if<std::string>();
      if (name == nullptr) throw Failure{"map keys must be UTF-8 strings"};
      if (!keys.insert(*name).second) throw Failure{"duplicate map key"};
      ServiceValue item = value(depth + 1);
      entries.emplace_back(*name, std::move(item));
    }
    return ServiceValue(std::move(entries));
  }
  ServiceValue value(std::size_t depth) {
    // Depth and nodes are checked before the marker is read, so an exhausted budget wins over an
    // input that has ended.
    if (depth > kMaxNesting || nodes == 0) throw Failure{"value depth/node budget exceeded"};
    --nodes;
    const auto m = static_cast<std::uint8_t>(take(1)[0]);
    // The comparisons rely on their order, each taking what lies below its bound and wasn't caught
    // before. After the test for 0xe0 and above, 0xc0 to 0xdf remain for the switch. The low bits
    // hold the count: 0xa3 is a text of 3 bytes.
    if (m <= 0x7f) return ServiceValue(std::uint64_t{m});
    if (m <= 0x8f) return map(m & 0x0f, depth);
    if (m <= 0x9f) return array(m & 0x0f, depth);
    if (m <= 0xbf) return ServiceValue(text(m & 0x1f));
    // The marker is itself the number: 0xff as a signed byte is -1.
    if (m >= 0xe0) return ServiceValue(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    switch (m) {
      case 0xc0: return ServiceValue();
      case 0xc2: return ServiceValue(false);
      case 0xc3: return ServiceValue(true);
      case 0xc4: return ServiceValue(Binary{take(number(1))});
      case 0xc5: return ServiceValue(Binary{take(number(2))});
      case 0xc6: return ServiceValue(Binary{take(number(4))});
      // A four-byte float stays a float instead of being widened, since the decoders under test
      // must keep its bits and its width.
      case 0xca: return ServiceValue(std::bit_cast<float>(static_cast<std::uint32_t>(number(4))));
      case 0xcb: return ServiceValue(std::bit_cast<double>(number(8)));
      case 0xcc: return ServiceValue(number(1));
      case 0xcd: return ServiceValue(number(2));
      case 0xce: return ServiceValue(number(4));
      case 0xcf: return ServiceValue(number(8));
      // The narrow signed type comes first so that the sign bit is read at the right width: 0xfb
      // is 251 as read, and -5 after the cast.
      case 0xd0: return ServiceValue(static_cast<std::int64_t>(static_cast<std::int8_t>(number(1))));
      case 0xd1: return ServiceValue(static_cast<std::int64_t>(static_cast<std::int16_t>(number(2))));
      case 0xd2: return ServiceValue(static_cast<std::int64_t>(static_cast<std::int32_t>(number(4))));
      case 0xd3: return ServiceValue(static_cast<std::int64_t>(number(8)));
      case 0xd9: return ServiceValue(text(number(1)));
      case 0xda: return ServiceValue(text(number(2)));
      case 0xdb: return ServiceValue(text(number(4)));
      case 0xdc: return array(number(2), depth);
      case 0xdd: return array(number(4), depth);
      case 0xde: return map(number(2), depth);
      case 0xdf: return map(number(4), depth);
      case 0xc1: throw Failure{"reserved MessagePack marker"};
      // Left for this case are the extension markers 0xc7 to 0xc9 and 0xd4 to 0xd8.
      default: throw Failure{"MessagePack extension marker unsupported"};
    }
  }
};

// Values decoded ahead of a failure stay in the list, so two decoders must agree on where the
// stream broke as well as on why.
struct Outcome {
  std::vector<ServiceValue> values;
  std::optional<std::string> error;  // the failure, or "failed to fill whole buffer" at the end
};

bool same(const ServiceValue& a, const ServiceValue& b) {
  // NaN is not equal to itself; compare encodings instead.
  return encoded_size(a) == encoded_size(b) && [&] {
    // With SIZE_MAX as the limit, neither write can be refused for its size, and the comparison
    // sees complete encodings.
    BoundedBuffer x{{}, SIZE_MAX, ""}, y{{}, SIZE_MAX, ""};
    (void)write_service_value(x, a);
    (void)write_service_value(y, b);
    return x.bytes == y.bytes;
  }();
}

Outcome by_reference(std::string_view input, std::size_t byte_limit) {
  Outcome out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    Reference reference{input, pos, byte_limit, kNodeBudget};
    try {
      out.values.push_back(reference.value(0));
    } catch (const Failure& failure) {
      out.error = failure.text;
      return out;
    }
    pos = reference.pos;
  }
  return out;
}

// Feeds the stream in chunks of the given size to a single decoder, which therefore has to start
// afresh after each value, budgets included.
Outcome by_decoder(std::string_view input, std::size_t piece, std::size_t byte_limit) {
  Outcome out;
  ValueDecoder decoder({byte_limit});
  for (std::size_t at = 0; at < input.size();) {
    auto chunk = input.substr(at, piece);
    while (!chunk.empty()) {
      auto fed = decoder.feed(chunk);
      if (!fed) {
        out.error = fed.error().message();
        return out;
      }
      // No count means that the value isn't finished and the chunk is used up, so its remainder
      // must not be fed again.
      if (!*fed) break;
      // The count covers only the bytes of this chunk that the finished value used. What follows
      // belongs to the next value and is fed in the same inner loop.
      chunk.remove_prefix(**fed);
      out.values.push_back(decoder.take());
    }
    at += piece;
  }
  // Input that ends inside a value is no error to feed, which may yet get more. It is turned into
  // one here, to match the reference's text.
  if (decoder.started()) out.error = kUnexpectedEnd;
  return out;
}

// The whole-buffer decoder, value after value, the end of the input counting as bytes still to come.
Outcome by_whole_decoder(std::string_view input, std::size_t byte_limit) {
  Outcome out;
  for (std::size_t pos = 0; pos < input.size();) {
    // Set by the decoder to the length of the value, which is how the loop finds the next one.
    std::size_t used = 0;
    auto value = decode_msgpack_value(input.substr(pos), {byte_limit}, &used);
    if (!value) {
      out.error = value.error().message();
      return out;
    }
    out.values.push_back(std::move(*value));
    pos += used;
  }
  return out;
}

std::string compare(const Outcome& got, const Outcome& expected, const std::string& label) {
  // Failures are compared first, because differing ones usually explain differing counts too.
  if (got.error != expected.error)
    return label + "failure \"" + got.error.value_or("none") + "\", expected \"" + expected.error.value_or("none") +
           "\"";
  if (got.values.size() != expected.values.size()) return label + "value count differs";
  for (std::size_t i = 0; i < got.values.size(); ++i)
    if (!same(got.values[i], expected.values[i])) return label + "value " + std::to_string(i) + " differs";
  return {};
}

}  // namespace

// What went wrong, or an empty string.
std::string check_service_values(std::string_view input) {
  // A small byte limit as well, so that its checks are reached by short inputs.
  for (std::size_t limit : {kFrameByteLimit, std::size_t{16}}) {
    const Outcome expected = by_reference(input, limit);
    // One more than the input's size gives a single chunk and can't be zero. One byte at a time
    // cuts at every possible place, and three gives chunks that straddle headers and contents.
    for (std::size_t piece : {input.size() + 1, std::size_t{1}, std::size_t{3}}) {
      auto problem = compare(by_decoder(input, piece, limit), expected,
                             "limit " + std::to_string(limit) + ", pieces of " + std::to_string(piece) + ": ");
      if (!problem.empty()) return problem;
    }
    auto problem = compare(by_whole_decoder(input, limit), expected, "limit " + std::to_string(limit) + ", whole: ");
    if (!problem.empty()) return problem;
    // A smaller limit can only stop the stream earlier, so its values are among those already put
    // through the round trip.
    if (limit != kFrameByteLimit) continue;
    for (const auto& value : expected.values) {
      BoundedBuffer record = pipe_frame_buffer();
      if (!write_service_value(record, value)) return "a decoded value does not encode";
      auto again = decode_msgpack_value(record.bytes, {kFrameByteLimit});
      // Compared by encoding and not with ==, or a NaN would count as changed.
      if (!again || !same(*again, value)) return "a value changes through encoding and decoding";
      (void)service_value_to_json(value);
    }
  }
  return {};
}
