#pragma once
// What a terminal's shell tells of its own prompt. The shells the terminals start mark, through their
// own hooks, where their main prompt begins and where a command they run starts and ends (the
// shell-integration marks OSC 133 "A", "C" and "D", ESC ] 133 ; <kind> [; ...] BEL or ST). The marks
// are read from the PTY's output and taken out of it before anything stores or shows it; every byte
// written to the shell's input is counted against them. A continuation prompt (PS2) carries no mark,
// so a shell inside an open here-document or quote never looks ready.

#include <mutex>
#include <string>
#include <string_view>

namespace zov::velmor {

struct PromptState {
  // Some mark came: the shell's hooks run.
  bool marked = false;
  // Input goes to a command line of its own: with marks, the shell is at its main prompt and nothing
  // was written to it since that prompt began; without, nothing was ever written to it.
  bool free = true;
};

class PromptMarks {
 public:
  // The output bytes without the marks. A mark cut by the end of `bytes` is kept back and completed
  // by the next call; anything that turns out not to be one comes out then, unchanged.
  std::string strip(std::string_view bytes);
  // Bytes were written to the shell's input.
  void typed();
  PromptState state() const;

 private:
  void apply(char kind);

  mutable std::mutex mutex_;
  std::string partial_;  // the start of a mark at the end of the last output
  bool marked_ = false;
  bool at_prompt_ = false;
  bool typed_since_prompt_ = false;
  bool typed_ever_ = false;
};

}  // namespace zov::velmor
