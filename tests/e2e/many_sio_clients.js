// Many npm socket.io-client sidebars in one node process, each on a connection of its own to
// "/sidebar_ipc", with at most <window> connects under way at a time. Once every connect has ended,
// prints {"connected": n, "refused": [texts]}; then each connected socket sends <method> with
// <params json> (at most 32 answers awaited at a time, half the worker's event permits) and, once
// all came, prints
// {"acked": n, "wrong": [answers or errors]}. A line on stdin closes every socket, prints
// {"closed": n} and exits.
// usage: node many_sio_clients.js <url> <path> <transport> <count> <window> <method> <params json>
const { io } = require("socket.io-client");

const [url, path, transport, countText, windowText, method, paramsText] = process.argv.slice(2);
const count = Number(countText);
const connectWindow = Number(windowText);
const params = JSON.parse(paramsText);
const answersAwaited = 32;
const sockets = [];

// Runs step(i, finished) for i < total, at most `window` unfinished at once; then done().
function windowed(total, window, step, done) {
  if (total === 0) {
    done();
    return;
  }
  let next = 0;
  let finished = 0;
  const launch = () => {
    if (next >= total) return;
    const index = next++;
    step(index, () => {
      finished += 1;
      if (finished === total) done();
      else launch();
    });
  };
  for (let i = 0; i < Math.min(window, total); i += 1) launch();
}

const refused = [];
windowed(count, connectWindow, (index, finished) => {
  const socket = io(`${url}/sidebar_ipc`, { path, transports: [transport], reconnection: false, forceNew: true });
  sockets.push(socket);
  socket.once("connect", finished);
  socket.once("connect_error", (error) => { refused.push(error.message); finished(); });
}, () => {
  const connected = sockets.filter((socket) => socket.connected);
  console.log(JSON.stringify({ connected: connected.length, refused }));
  let acked = 0;
  const wrong = [];
  windowed(connected.length, answersAwaited, (index, finished) => {
    const request = { jsonrpc: "2.0", id: index, method, params };
    connected[index].timeout(60000).emit("rpc", request, (error, answer) => {
      if (!error && answer && answer.id === index && "result" in answer) acked += 1;
      else wrong.push(error ? error.message : answer);
      finished();
    });
  }, () => console.log(JSON.stringify({ acked, wrong: wrong.slice(0, 5) })));
});

process.stdin.once("data", () => {
  sockets.forEach((socket) => socket.close());
  console.log(JSON.stringify({ closed: sockets.length }));
  setTimeout(() => process.exit(0), 100);
});
