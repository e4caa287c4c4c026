// The floor of the road benchmark's page rows: the IDE page's editor bundle and xterm, made with the
// options the page gives them, the file named by `?file=` fetched over HTTP and shown, and a terminal
// on the bare PTY socket named by `?pty=` (a port on 127.0.0.1). `globalThis.floor` lets the
// benchmark drive it: the Open button shows the file its `data-url` names, `connect(port)` starts the terminal and
// `write(bytes)` writes straight into the xterm.
import { FitAddon } from "../ide/vendor/xterm/addon-fit.mjs";
import { Terminal } from "../ide/vendor/xterm/xterm.mjs";

const MONACO = new URL("../ide/vendor/monaco/vs", import.meta.url).href;
const query = new URLSearchParams(location.search);

function loadMonaco() {
  return new Promise((resolve, reject) => {
    const loader = document.createElement("script");
    loader.src = MONACO + "/loader.js";
    loader.onerror = () => reject(new Error("no loader"));
    loader.onload = () => {
      globalThis.require.config({ paths: { vs: MONACO } });
      globalThis.require(["vs/editor/editor.main"], () => resolve(globalThis.monaco), reject);
    };
    document.head.append(loader);
  });
}

async function fetchText(url) {
  const reply = await fetch(url);
  if (!reply.ok) throw new Error(url + ": " + reply.status);
  return reply.text();
}

const monaco = await loadMonaco();
const view = monaco.editor.create(document.querySelector(".editor-host"), {
  automaticLayout: true, minimap: { enabled: false }, fontSize: 13, scrollBeyondLastLine: false,
  theme: matchMedia("(prefers-color-scheme: dark)").matches ? "vs-dark" : "vs",
});
let models = 0;

async function open(url) {
  const text = await fetchText(url);
  const model = monaco.editor.createModel(text, undefined, monaco.Uri.file("/floor/" + ++models + "/" + url.split("/").pop()));
  const old = view.getModel();
  view.setModel(model);
  if (old) old.dispose();
  view.focus();
}

let term = null;
let socket = null;

function connect(port) {
  const host = document.querySelector(".terminal-host");
  term = new Terminal({ fontFamily: "ui-monospace, monospace", fontSize: 13, scrollback: 5000,
                        theme: { background: "#ffffff", foreground: "#1e1e1e", cursor: "#1e1e1e" } });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  fit.fit();
  if (!port) return Promise.resolve();
  socket = new WebSocket(`ws://127.0.0.1:${port}/`);
  socket.binaryType = "arraybuffer";
  socket.onmessage = (event) => term.write(new Uint8Array(event.data));
  term.onData((data) => socket.send(JSON.stringify({ input: data })));
  return new Promise((resolve, reject) => {
    socket.onopen = () => {
      socket.send(JSON.stringify({ resize: [term.cols, term.rows] }));
      resolve();
    };
    socket.onerror = () => reject(new Error("the PTY socket failed"));
  });
}

document.getElementById("open").addEventListener("click", (event) => open(event.target.dataset.url));
globalThis.floor = {
  connect,
  focusTerminal: () => term.focus(),
  // In the pieces a PTY read gives (64 KiB at most), as a socket brings them.
  write(bytes) {
    for (let at = 0; at < bytes.length; at += 65536) term.write(bytes.subarray(at, at + 65536));
  },
  fetchBytes: async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer()),
};
if (query.get("file")) await open(query.get("file"));
await connect(query.get("pty"));
document.body.dataset.state = "ready";
