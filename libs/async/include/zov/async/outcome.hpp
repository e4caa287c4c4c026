#pragma once
// Outcomes shared by the channels besides a value.

namespace zov::async {

// Nothing more will come: the sending side is gone.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// The wait ended on its deadline.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

}  // namespace zov::async
