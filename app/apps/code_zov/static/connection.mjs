// The page's connection to the worker: a socket.io manager through the server's proxy (and one more
// per terminal), the window's identity in the connect query, and per namespace the RPC conventions of
// its handlers: "/rpc/editor" answers on the "rpc" event itself, "/rpc/explorer" and "/ui_ipc" answer
// through the acknowledgement and notify on "rpc.notify"; "/terminal" speaks plain events.
import { distrust, trust, whenProven } from "../../../../frontend/static/js/server_check.mjs";
import { decodeMessage, encodeMessage } from "./rpc_frame.mjs";

// What the page's views need of the gate: the requests they make with the page's credentials, and
// what the page says while it is shut.
export { onState as onServerState, serverFetch } from "../../../../frontend/static/js/server_check.mjs";

// socket.io's browser build, loaded by the page as a classic script before the modules.
const { Manager } = globalThis.io;

export const SOCKET_PATH = "/api/app/code_zov/socket.io";
// Every connection of the window is bound to the project it shows: a request that reaches the worker
// after the project moved on is refused ("the project changed"), not done in the next project. Once
// the window shows a project it names it at every connect, so that a worker of a server started
// meanwhile in another folder refuses it too.
let boundProject = null;
const AUTH = (give) => give({ rpcCodec: "msgpack-v1", projectBound: true, ...(boundProject ? { project: boundProject } : {}) });

export function bindToProject(path) {
  boundProject = path;
}
export const REQUEST_TIMEOUT_MS = 30_000;

// One id per window, kept across reloads of that window only.
function windowValue(key, prefix) {
  const pattern = new RegExp("^" + prefix + "[a-z0-9]{24}$");
  let value = sessionStorage.getItem(key);
  if (!value || !pattern.test(value)) {
    const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    value = prefix + Array.from(crypto.getRandomValues(new Uint8Array(24)), (b) => alphabet[b % 36]).join("");
    sessionStorage.setItem(key, value);
  }
  return value;
}

export const identity = {
  clientInstanceId: windowValue("zov.clientInstanceId", "client_"),
  windowId: windowValue("zov.windowId", "window_"),
};

// The page makes its connections again itself: socket.io's own reconnection would send the token's
// cookie to whatever answers at the address while the server is away, another user's program among
// them. Once a connection is lost, or the app shell says the worker is gone, nothing goes out with
// the cookie until the server has proved itself again (server_check.mjs), or the shell, which checks
// it too, says the worker is ready; then the connections lost are made again.
// The page's connections lost and not yet made again.
const lost = new Set();

function lose(made) {
  if (lost.has(made)) return;
  lost.add(made);
  distrust();
  whenProven(() => {
    if (lost.delete(made)) made.open();
  });
}

// A manager opens with the first of its sockets to connect (`open`), or when it is opened itself.
function gated(options) {
  const made = new Manager(location.origin, { transports: ["websocket"], reconnection: false, autoConnect: false,
                                             ...options });
  // Closed by the page (its sockets disconnected, which stops the manager's reconnecting), it is not
  // the page's to make again.
  made.on("close", () => (made.skipReconnect ? lost.delete(made) : lose(made)));
  made.on("error", () => lose(made));
  return made;
}

function connect(query = {}) {
  return gated({
    path: SOCKET_PATH,
    query: { client_instance_id: identity.clientInstanceId, window_id: identity.windowId, ...query },
  });
}

function open(socket) {
  whenProven(() => socket.connect());
  return socket;
}

// The page's own connection opens as this module runs (the page runs it before its other modules are
// in), so its handshake is done by the time they have run; its channels connect once the views have
// subscribed to them (`openChannels`), as what a channel tells on connect goes to whoever listens then.
const manager = connect();
manager.open();

// Every socket of the page that is in use, so that they can be held and made again together, and the
// ones held while the worker is away.
const sockets = new Set();
let held = null;

function tracked(socket) {
  sockets.add(socket);
  // A socket the page closed itself (a terminal closed) is no longer the page's to make again.
  socket.on("disconnect", (reason) => { if (reason === "io client disconnect" && !held) sockets.delete(socket); });
  return socket;
}

// The page's channels made before `openChannels`.
let channelsOpen = false;
const unopened = [];

function namespaceSocket(namespace, options) {
  const socket = tracked(manager.socket(namespace, options));
  if (channelsOpen) open(socket);
  else unopened.push(socket);
  return socket;
}

// Connects the channels made so far; those made later connect at once.
export function openChannels() {
  channelsOpen = true;
  for (const socket of unopened.splice(0)) open(socket);
}

// The app shell around the page says when the worker is gone ("down": no attempt is made against a
// worker that is not there) and when it is ready again ("ready": every socket held connects at once;
// the shell says so only over a stream it made once the server had proved itself).
// What the shell last said of the worker while it is away ("stopped", "restarting", …), null once ready.
let workerAway = null;
const workerStateListeners = new Set();

// `listener(why)` hears each word of the shell on the worker (`why` null when it is ready again).
export function onWorkerState(listener) {
  workerStateListeners.add(listener);
}

export function workerAwayState() {
  return workerAway;
}

// What the page says of the worker while the shell says it is away ("The worker is stopped"), the
// start of a sentence; null while it is there or the shell said nothing the person can act on.
const AWAY_WORDS = { stopped: "The worker is stopped", failed: "The worker failed", held: "The worker is not started",
                     starting: "The worker is starting", restarting: "The worker is starting again" };

export function workerAwayWords() {
  return (workerAway && AWAY_WORDS[workerAway]) || null;
}

window.addEventListener("message", (event) => {
  if (event.origin !== location.origin || event.source !== window.parent || !event.data) return;
  if (event.data.type !== "zov-app-state") return;
  if (event.data.state === "down" || event.data.state === "ready") {
    workerAway = event.data.state === "down" ? String(event.data.why || "down") : null;
    for (const listener of workerStateListeners) listener(workerAway);
  }
  if (event.data.state === "down" && !held) {
    distrust();
    held = [...sockets].filter((socket) => socket.active);
    for (const socket of held) socket.disconnect();
  } else if (event.data.state === "ready" && held) {
    trust();
    const again = held;
    held = null;
    for (const socket of again) socket.connect();
  }
});

// Tells the app shell around the page (when there is one) what the page shows, for the window's title.
export function tellShell(message) {
  if (window.parent !== window) window.parent.postMessage(message, location.origin);
}

// Resolves once the socket is connected; fails after `timeout` ms. A request waits here rather than
// in socket.io's buffer, which would send it, however stale, whenever the connection came back.
function connected(socket, timeout) {
  if (socket.connected) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off("connect", done);
      reject(new RpcError("not connected", "disconnected"));
    }, timeout);
    function done() {
      clearTimeout(timer);
      resolve();
    }
    socket.once("connect", done);
  });
}

// Set while the worker switches its project away from the one this window shows: a request sent then
// would act on a project the window does not show, so none is sent until the page has loaded the new one.
let switchingAway = false;

export function holdRequests(hold) {
  switchingAway = hold;
}

function refuseWhileSwitching() {
  if (switchingAway) throw new RpcError("the project is switching; this window is loading the new one", "project_switching");
}

export class Emitter {
  constructor() { this.handlers = new Map(); }

  on(name, handler) {
    if (!this.handlers.has(name)) this.handlers.set(name, []);
    this.handlers.get(name).push(handler);
  }

  emit(name, value) {
    for (const handler of this.handlers.get(name) || []) {
      try {
        handler(value);
      } catch (error) {
        console.warn("handler of " + name + " failed:", error);
      }
    }
  }
}

export class RpcError extends Error {
  constructor(message, code, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

// Lifecycle events ("connect", "disconnect", "connect_error") of a namespace socket, with
// `connected` and whether it has connected before (a reconnect).
function follow(socket, events) {
  let connects = 0;
  socket.on("connect", () => events.emit("connect", { reconnect: connects++ > 0 }));
  socket.on("disconnect", (reason) => events.emit("disconnect", reason));
  socket.on("connect_error", (error) => events.emit("connect_error", error));
}

// Incoming payloads decoded one after another, so messages keep their order.
function inOrder(handle) {
  let chain = Promise.resolve();
  return (data) => {
    chain = chain.then(() => decodeMessage(data)).then(handle, (error) => console.warn("undecodable RPC payload:", error));
  };
}

function notificationOf(message, events) {
  if (message && typeof message.method === "string") events.emit(message.method, message.params || {});
}

// "/rpc/explorer", "/ui_ipc" and (plain JSON, `json: true`) "/sidebar_ipc". Request ids are strings
// here; "/rpc/explorer" takes integers as well, as "/rpc/editor" does.
export class AckChannel {
  constructor(namespace, { json = false, over = manager } = {}) {
    this.events = new Emitter();
    this.nextId = 1;
    this.json = json;
    const options = json ? {} : { auth: AUTH };
    this.socket = over === manager ? namespaceSocket(namespace, options) : open(tracked(over.socket(namespace, options)));
    follow(this.socket, this.events);
    this.socket.on("rpc.notify", json ? (message) => notificationOf(message, this.events)
      : inOrder((message) => notificationOf(message, this.events)));
  }

  get connected() { return this.socket.connected; }

  async request(method, params = {}, timeout = REQUEST_TIMEOUT_MS) {
    refuseWhileSwitching();
    const id = "r" + this.nextId++;
    const sent = { jsonrpc: "2.0", id, method, params };
    await connected(this.socket, timeout);
    const reply = await this.socket.timeout(timeout).emitWithAck("rpc", this.json ? sent : encodeMessage(sent));
    // A request whose handler was cancelled (a newer launch, a Stop) is acknowledged with nothing.
    if (reply === null || reply === undefined) return null;
    const message = this.json ? reply : await decodeMessage(reply);
    if (message && message.error) throw new RpcError(String(message.error.message), message.error.code, message.error.data);
    return message ? message.result : undefined;
  }
}

// "/rpc/editor": answers come as "rpc" messages carrying the request's id, except error answers
// that carry none, so requests go one at a time and an id-less error answers the one in flight.
export class EditorChannel {
  constructor() {
    this.events = new Emitter();
    this.nextId = 1;
    this.inFlight = null;
    this.queue = Promise.resolve();
    this.socket = namespaceSocket("/rpc/editor", { auth: AUTH });
    follow(this.socket, this.events);
    this.socket.on("rpc", inOrder((message) => this.received(message)));
    this.socket.on("disconnect", () => this.settle(null, new RpcError("disconnected", "disconnected")));
  }

  get connected() { return this.socket.connected; }

  received(message) {
    if (!message || typeof message !== "object") return;
    if (typeof message.method === "string") {
      notificationOf(message, this.events);
      return;
    }
    const current = this.inFlight;
    if (!current || (message.id !== current.id && !(message.id == null && "error" in message))) return;
    if (message.error) this.settle(current.id, new RpcError(String(message.error.message), message.error.code,
                                                            message.error.data));
    else this.settle(current.id, null, message.result);
  }

  settle(id, error, result) {
    const current = this.inFlight;
    if (!current || (id !== null && id !== current.id)) return;
    this.inFlight = null;
    clearTimeout(current.timer);
    if (error) current.reject(error);
    else current.resolve(result);
  }

  async send(method, params, timeout) {
    refuseWhileSwitching();
    await connected(this.socket, timeout);
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      const timer = setTimeout(() => this.settle(id, new RpcError(method + " timed out", "timeout")), timeout);
      this.inFlight = { id, resolve, reject, timer };
      this.socket.emit("rpc", encodeMessage({ jsonrpc: "2.0", id, method, params }));
    });
  }

  request(method, params = {}, timeout = REQUEST_TIMEOUT_MS) {
    const run = this.queue.then(() => this.send(method, params, timeout));
    this.queue = run.catch(() => {});
    return run;
  }

  // Sent at once, ahead of the queue, its answer not waited for: a page that is going away has no
  // time for either. Answers whether it was sent (a message over the frame limit is not).
  sendNow(method, params) {
    if (switchingAway || !this.socket.connected) return false;
    let frame;
    try {
      frame = encodeMessage({ jsonrpc: "2.0", id: this.nextId++, method, params });
    } catch {
      return false;
    }
    this.socket.emit("rpc", frame);
    return true;
  }
}

// In the order they connect: the editor's first (the file in front is asked for on it), the window's
// boot snapshot and settings next, then the tree.
export const editor = new EditorChannel();
export const ui = new AckChannel("/ui_ipc");
export const explorer = new AckChannel("/rpc/explorer");
// A "/terminal" socket on a connection of its own: a socket shows one shell, so every terminal of the
// page has its own. Disconnecting the socket closes its connection.
export function terminalSocket() {
  return open(tracked(connect().socket("/terminal")));
}

// A socket of another socket.io endpoint of the server (`path`), on a connection of its own, made and
// made again as the page's own are.
export function serverSocket(path, namespace) {
  return open(gated({ path }).socket(namespace));
}

// This window as a second window of itself, on its own connection: what the explorer's history hands
// over by ticket is given to the same client in the "secondary" role. Connected when first asked for.
let secondary = null;

export function secondaryUi() {
  if (!secondary) secondary = new AckChannel("/ui_ipc", { over: connect({ client_role: "secondary" }) });
  return secondary;
}
