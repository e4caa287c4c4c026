#pragma once
// Reads that wait for the socket's next readiness without trying first, once a read has drained it.
//
// Boost 1.74's Asio tries a read as soon as one is started and waits only when that fails: on a
// kept-alive connection the read started after each answer costs a recv that finds nothing. Asio
// keeps, per socket, whether a read is worth trying; its epoll reactor sets it for every event of the
// socket and clears it only at the end of the stream.
// Cleared here after a read that left nothing unread, a read started later goes straight to the
// reactor; any data that came after that read brings an event, which sets it again. The read must
// have happened with no event loop round since (a round could have taken the event of newer data),
// so this is only for a loop that one thread runs, right after the read.

#include "zov/async/asio.hpp"

namespace zov::http {

// Asio will try a read started now on `socket` before waiting.
bool read_is_tried(asio::ip::tcp::socket& socket);
// A read of `socket` just left nothing unread: reads started later wait without trying.
void mark_drained(asio::ip::tcp::socket& socket);

}  // namespace zov::http
