// Many npm socket.io-client sidebars in one node process, each on its own connection to
// "/sidebar_ipc". The connections are made one after another; once all are up, every one emits
// "sidebar.register" in the same tick with the params given (its index appended to a `client_id`
// ending in "#"). Prints {"sent": n} once the registrations are on their way, {"registered": n}
// once every answer came, and {"notified": method, "n"} for each "rpc.notify". Runs until killed.
// usage: node sidebar_ipc_node.js <url> <path> <count> <params json>
const { io } = require("socket.io-client");

const [url, path, countText, paramsText] = process.argv.slice(2);
const count = Number(countText);
const template = JSON.parse(paramsText);
const counts = {};
const sockets = [];

function connect(index) {
  if (index === count) {
    register();
    return;
  }
  const socket = io(`${url}/sidebar_ipc`, { path, transports: ["websocket"], reconnection: false, forceNew: true });
  socket.on("connect_error", (error) => console.error(`connect_error ${index}: ${error.message}`));
  socket.on("rpc.notify", (message) => {
    const method = message && message.method;
    counts[method] = (counts[method] || 0) + 1;
    console.log(JSON.stringify({ notified: method, n: counts[method] }));
  });
  socket.once("connect", () => connect(index + 1));
  sockets.push(socket);
}

function register() {
  let registered = 0;
  sockets.forEach((socket, index) => {
    const params = { ...template };
    if (typeof params.client_id === "string" && params.client_id.endsWith("#")) params.client_id += index;
    socket.emit("rpc", { jsonrpc: "2.0", id: index, method: "sidebar.register", params }, () => {
      registered += 1;
      if (registered === count) console.log(JSON.stringify({ registered }));
    });
  });
  console.log(JSON.stringify({ sent: count }));
}

connect(0);
