// A followed stream forwarded as text: split characters carried, and how the forwarding ends.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmor/output.hpp"
#include "velmor/output_forward.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

using test::sh;
using test::TempDir;

TEST(OutputForward, ChunkTextCarriesSplitCharacters) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {{"ab"}, {"ab"}, ""},
      {{"a\xc3", "\xa9" "b"}, {"a", "\u00e9b"}, ""},
      {{"\xe2", "\x82", "\xac"}, {"", "", "\u20ac"}, ""},
      {{"\xf0\x9f", "\x98\x80!"}, {"", "\U0001F600!"}, ""},
      {{"a\xff", "b"}, {"a\ufffd", "b"}, ""},
      {{"a\xc3"}, {"a"}, "\ufffd"},
      {{"\xed\xa0"}, {"\ufffd\ufffd"}, ""},  // a surrogate: invalid at once, not carried
      {{"\xc3\xc3", "\xa9"}, {"\ufffd", "\u00e9"}, ""},
      {{"\xe0\x80"}, {"\ufffd\ufffd"}, ""},
      {{"\xf4\x8f\xbf"}, {""}, "\ufffd"},
  };
  for (const auto& c : cases) {
    ChunkTextDecoder decoder;
    std::vector<std::string> texts;
    for (const auto& chunk : c.chunks) texts.push_back(decoder.decode(chunk));
    EXPECT_EQ(texts, c.texts) << c.chunks.at(0);
    EXPECT_EQ(decoder.finish(), c.tail) << c.chunks.at(0);
  }
}

struct Forwarded {
  std::vector<std::string> texts;
  bool renew = false;
};

Forwarded forward(OutputSubscription& subscription, const std::function<bool()>& wanted = [] { return true; }) {
  Forwarded out;
  out.renew = forward_output_text(subscription, wanted,
                                  [&](std::string text, std::uint64_t) { out.texts.push_back(std::move(text)); });
  return out;
}

TEST(OutputForward, OnlyAStreamLetGoForFallingBehindIsRenewed) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto shell = spawn_proc_shell(manager, sh("exec sleep 30"), {});
  ASSERT_TRUE(shell);
  const auto subscribe = [&] {
    auto subscription = subscribe_shell_output(manager, shell->id, OutputStream::stdout_stream, 4);
    EXPECT_TRUE(subscription && *subscription);
    return std::move(**subscription);
  };
  const auto publish = [&](std::vector<std::string> chunks) {
    publish_output_chunks(manager.subscriptions, manager.subscriber_count, shell->id, OutputStream::stdout_stream,
                          chunks);
  };

  // One chunk more than its queue holds: the manager lets it go, what it queued still goes out,
  // and it asks to be subscribed again while it is wanted.
  auto behind = subscribe();
  publish({"a", "b\xc3", "\xa9", "c", "lost"});
  const auto renewed = forward(behind);
  EXPECT_EQ(renewed.texts, (std::vector<std::string>{"ab\u00e9c"}));
  EXPECT_TRUE(renewed.renew);
  auto unwanted = subscribe();
  publish({"a", "b", "c", "d", "lost"});
  int asked = 0;
  EXPECT_FALSE(forward(unwanted, [&] { return ++asked == 1; }).renew);

  // Cancelled by its owner, or ended with its shell: no renewal, an unfinished character shown broken.
  auto cancelled = subscribe();
  cancelled.cancel_sender.cancel();
  EXPECT_EQ(forward(cancelled).texts, std::vector<std::string>{});
  EXPECT_FALSE(cancelled.overflowed());
  auto ended = subscribe();
  publish({"z\xc3"});
  ASSERT_TRUE(terminate_shell(manager, shell->id));
  test::wait_exited(manager, shell->id);
  const auto last = forward(ended);
  EXPECT_EQ(last.texts, (std::vector<std::string>{"z", "\ufffd"}));
  EXPECT_FALSE(last.renew);
}

}  // namespace
}  // namespace zov::velmor
