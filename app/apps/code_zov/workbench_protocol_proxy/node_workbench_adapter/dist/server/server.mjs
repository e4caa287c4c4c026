// The workbench adapter as the supervisor sees it: JSON-RPC requests in MessagePack records on
// stdin, records {kind, payload} on stdout ("startup", "reply", "push"), text on stderr. It keeps
// the session the supervisor connects; it opens no port and exits when stdin ends.
import { Decoder, Encoder } from "@msgpack/msgpack";

const MAX_RECORD_BYTES = 33554432;
const encoder = new Encoder();
const decoder = new Decoder({ maxStrLength: MAX_RECORD_BYTES, maxBinLength: MAX_RECORD_BYTES });
const session = { connected: false, extConnected: false, workspaceFolder: null, codeServerSocketPath: null };

function send(kind, payload) {
  process.stdout.write(encoder.encode({ kind, payload }));
}

function log(text) {
  process.stderr.write(`[workbench-adapter] ${text}\n`);
}

function snapshot() {
  return { ...session };
}

const methods = {
  "zov.ping": () => true,
  "adapter.connect": (params) => {
    session.workspaceFolder = typeof params.folder === "string" ? params.folder : null;
    session.codeServerSocketPath = typeof params.codeServerSocketPath === "string" ? params.codeServerSocketPath : null;
    session.connected = true;
    session.extConnected = true;
    const ready = snapshot();
    setImmediate(() => send("push", { event: "zov.event", params: { type: "adapter/ready", session: ready } }));
    return { session: snapshot() };
  },
  "adapter.status": () => ({ session: snapshot() }),
  "adapter.reconnect": (params) => {
    if (typeof params.workspaceFolder === "string") session.workspaceFolder = params.workspaceFolder;
    return { session: snapshot(), readyForDocumentOpen: true };
  },
  "vscode.webview.dispose": () => ({}),
  "vscode.webview.clientState.reset": () => ({}),
};

function answer(request) {
  if (request === null || typeof request !== "object" || Array.isArray(request)) {
    log("ignored a record that is not a request");
    return;
  }
  const { id, method } = request;
  const params = request.params !== null && typeof request.params === "object" ? request.params : {};
  const handler = Object.hasOwn(methods, method) ? methods[method] : null;
  const reply = handler
    ? { jsonrpc: "2.0", id, result: handler(params) }
    : { jsonrpc: "2.0", id, error: { code: -32601, message: `Method not found: ${method}` } };
  send("reply", reply);
}

async function main() {
  send("startup", { pid: process.pid, codec: process.env.ZOV_ADAPTER_PIPE_CODEC || "" });
  log(`started pid=${process.pid}`);
  try {
    for await (const request of decoder.decodeStream(process.stdin)) answer(request);
  } catch (error) {
    log(`stdin unreadable: ${error.message}`);
    process.exitCode = 1;
  }
  log("stdin ended");
}

main();
