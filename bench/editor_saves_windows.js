// Editor windows for the saves bench, in npm socket.io-client with the page's MessagePack "rpc"
// payloads. Each window opens its own file; on the line "go" from standard input every window saves
// its file at <rate> saves/s for <seconds>, each save's answer awaited (a late answer delays the next
// save rather than piling them up); at the rate "inf" each window saves again as soon as it is
// answered, until the seconds are over. Prints "ready" once all are connected and have opened their
// files, then one JSON line: every answer time in seconds (null: not answered within 60 s) and how
// many windows the server cut off.
// usage: node editor_saves_windows.js <url> <project> <prefix> <windows> <rate> <seconds> <lines>
const path = require("path");
const readline = require("readline");
const { io } = require("socket.io-client");
const { encode, decode } = require("@msgpack/msgpack");

const [url, project, prefix, windowsText, rateText, secondsText, linesText] = process.argv.slice(2);
const windows = Number(windowsText);
const rate = rateText === "inf" ? Infinity : Number(rateText);
const seconds = Number(secondsText);
const lines = Number(linesText);
const ANSWER_WAIT_MS = 60_000;
const SIO_PATH = "/api/app/code_zov/socket.io";

// The same text as the bench's own `text_of`: every line changes at every save.
const textOf = (number) => Array.from({ length: lines }, (_, line) => `line ${line} of save ${number}\n`).join("");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

class Window {
  constructor(name) {
    this.file = path.join(project, `${name}.txt`);
    this.waiting = new Map();
    this.nextId = 1;
    this.cutOff = false;
    this.socket = io(`${url}/rpc/editor?client_instance_id=${name}`,
                     { path: SIO_PATH, transports: ["websocket"], reconnection: false,
                       auth: { rpcCodec: "msgpack-v1" } });
    this.socket.on("rpc", (data) => this.received(decode(new Uint8Array(data))));
    this.socket.on("disconnect", () => {
      this.cutOff = true;
      for (const resolve of this.waiting.values()) resolve(null);
      this.waiting.clear();
    });
  }

  connected() {
    return new Promise((resolve, reject) => {
      this.socket.once("connect", resolve);
      this.socket.once("connect_error", reject);
    });
  }

  received(message) {
    // Answers by id; an error answer may carry a null id, which answers the oldest request.
    const isAnswer = "result" in message || "error" in message;
    if (!isAnswer) return;
    const id = message.id ?? this.waiting.keys().next().value;
    const resolve = this.waiting.get(id);
    if (resolve === undefined) return;
    this.waiting.delete(id);
    resolve(message);
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.waiting.delete(id); resolve(null); }, ANSWER_WAIT_MS);
      this.waiting.set(id, (message) => { clearTimeout(timer); resolve(message); });
      this.socket.emit("rpc", encode({ jsonrpc: "2.0", id, method, params }));
    });
  }

  async open() {
    const answer = await this.request("editor.open", { path: this.file });
    if (!answer || !answer.result) throw new Error(`opening ${this.file}: ${JSON.stringify(answer)}`);
    this.base = answer.result.base_sha256;
  }

  async savePaced(start, samples) {
    for (let number = 1; ; number++) {
      const due = start + (number - 1) * 1000 / rate;
      if (due >= start + seconds * 1000 || this.cutOff) return;
      if (rate === Infinity && performance.now() >= start + seconds * 1000) return;
      await sleep(due - performance.now());
      const began = performance.now();
      const answer = await this.request("editor.save",
                                        { path: this.file, content: textOf(number), base_sha256: this.base });
      if (answer === null) {
        samples.push(null);
        continue;
      }
      samples.push((performance.now() - began) / 1000);
      const saved = answer.result || {};
      if (saved.ok !== true) throw new Error(`a save of ${this.file} failed: ${JSON.stringify(answer).slice(0, 300)}`);
      this.base = saved.data.sha256;
    }
  }
}

async function main() {
  const all = Array.from({ length: windows }, (_, n) => new Window(`${prefix}${String(n).padStart(4, "0")}`));
  await Promise.all(all.map((window) => window.connected()));
  await Promise.all(all.map((window) => window.open()));
  console.log("ready");
  const input = readline.createInterface({ input: process.stdin });
  await new Promise((resolve) => input.once("line", resolve));
  const start = performance.now();
  const samples = [];
  // The windows' saves are spread evenly over one period.
  await Promise.all(all.map((window, n) => window.savePaced(start + n * 1000 / rate / windows, samples)));
  console.log(JSON.stringify({ samples, dropped: all.filter((window) => window.cutOff).length }));
  for (const window of all) window.socket.close();
  input.close();
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
