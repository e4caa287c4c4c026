// The marks of a shell's prompt: taken out of its output however the output is cut, and what they
// tell with the bytes written to the shell in between.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmor/prompt_marks.hpp"

namespace zov::velmor {
namespace {

std::string fed(PromptMarks& marks, const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) out += marks.strip(chunk);
  return out;
}

TEST(PromptMarks, TakenOutAtEveryCutOfTheOutput) {
  const std::string output =
      "\x1b]133;D;0\a\x1b]133;A\a\x1b[?2004huser$ ls\r\n\x1b]133;C\x1b\\a  b\r\n\x1b]0;title\a\x1b]1330;x\a\x1b]133";
  const std::string shown = "\x1b[?2004huser$ ls\r\na  b\r\n\x1b]0;title\a\x1b]1330;x\a";
  for (std::size_t cut = 0; cut <= output.size(); ++cut) {
    for (std::size_t second = cut; second <= output.size(); ++second) {
      PromptMarks marks;
      EXPECT_EQ(fed(marks, {output.substr(0, cut), output.substr(cut, second - cut), output.substr(second)}), shown)
          << cut << " " << second;
    }
  }
}

TEST(PromptMarks, WhatIsNoMarkComesOutUnchanged) {
  PromptMarks marks;
  // An escape inside, and one that never ends within the longest mark.
  EXPECT_EQ(marks.strip("\x1b]133;A\x1b[0m"), "\x1b]133;A\x1b[0m");
  const std::string endless = "\x1b]133;A" + std::string(300, 'x');
  EXPECT_EQ(marks.strip(endless), endless);
  EXPECT_FALSE(marks.state().marked);
}

TEST(PromptMarks, FreeOnlyAtTheMainPromptWithNothingTypedSince) {
  PromptMarks marks;
  EXPECT_EQ(marks.state().free, true);  // nothing was ever typed
  marks.typed();
  EXPECT_EQ(marks.state().free, false);  // no mark yet: typed into, never free again
  marks.strip("\x1b]133;A\a$ ");
  EXPECT_TRUE(marks.state().marked);
  EXPECT_TRUE(marks.state().free);
  marks.typed();  // a line typed at the prompt, or one entered that opened a here-document
  marks.strip("cat <<EOF\r\n> ");
  EXPECT_FALSE(marks.state().free);
  marks.strip("\x1b]133;C\a");
  EXPECT_FALSE(marks.state().free);
  marks.strip("\x1b]133;D;0\a\x1b]133;A\a$ ");
  EXPECT_TRUE(marks.state().free);
  marks.strip("\x1b]133;C\a");  // a command run from the prompt, typed or not
  EXPECT_FALSE(marks.state().free);
}

}  // namespace
}  // namespace zov::velmor
