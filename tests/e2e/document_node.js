// A window on one shared document: a Yjs document (npm `yjs`, gc on) kept in step through the code
// app's "/documents" namespace with npm socket.io-client. It types marks "[<name><number>]" a key at
// a time, each at a random place between whole marks after its own last one (so its marks stay in
// order), the places drawn from `seed`. Each JSON line on its standard input is a command; it
// prints one JSON line per answer, bytes as {"$bytes": hex}:
//   {"cmd": "connect", "url"?}    connects (to another server when given) and opens the document:
//                                 {"opened": next} (or {"error"})
//   {"cmd": "cut"}                disconnects; it keeps typing on its own: {"cut": true}
//   {"cmd": "type", "marks": n}   types n more marks, yielding between keys: {"typed": marks so far}
//   {"cmd": "state"}              {"text", "applied", "inflight", "opened", "compactions", "ackedKeys"}
//   {"cmd": "emit", "event", "data"}  sends an event as given: {"ack": answer}
// A window that loses its connection prints {"dropped": reason} (or {"unreachable"}) and tries again
// until cut; one that opens again sends what the stored document lacks of its own as one update; an
// acknowledgement with "compact" has it send its merged state up to the positions it has applied.
// usage: node document_node.js <url> <socket.io path> <document path> <name> <seed>
"use strict";

const readline = require("readline");
const Y = require("yjs");
const { io } = require("socket.io-client");

const [url, sioPath, docPath, name, seedText] = process.argv.slice(2);
process.on("uncaughtException", (error) => print({ error: String(error.stack) }));
const REMOTE = Symbol("remote");
const doc = new Y.Doc({ gc: true });
const text = doc.getText("text");

let seed = Number(seedText) >>> 0;
function random() {  // mulberry32
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

const print = (value) => process.stdout.write(JSON.stringify(value, (key, v) =>
  v instanceof Uint8Array || (v && v.type === "Buffer") ? { $bytes: Buffer.from(v.data ?? v).toString("hex") } : v) + "\n");
const revive = (value) => JSON.parse(JSON.stringify(value), (key, v) =>
  v && typeof v === "object" && typeof v.$bytes === "string" ? Buffer.from(v.$bytes, "hex") : v);

// Log positions this window has applied: every one before `applied`, and those in `ahead`.
let applied = 0;
const ahead = new Set();
function sawBefore(next) {
  if (next <= applied) return;
  ahead.add(next - 1);
  while (ahead.delete(applied)) applied += 1;
}

let opened = false;
let inflight = 0;
let compacting = false;
let compactions = 0;
let connection = 0;  // answers to an earlier connection are not this one's
let socket = null;

function answered(answer) {
  if (!answer || answer.ok !== true) print({ refused: answer });
}

let ackedKeys = 0;
function send(update, key = false) {
  inflight += 1;
  const sentOn = connection;
  socket.emit("document.update", { path: docPath, update }, (answer) => {
    if (sentOn !== connection) return;
    inflight -= 1;
    answered(answer);
    if (!answer?.ok) return;
    if (key) ackedKeys += 1;
    sawBefore(answer.next);
    if (answer.compact && !compacting) compact();
  });
}

function compact() {
  compacting = true;
  inflight += 1;
  const sentOn = connection;
  socket.emit("document.compact", { path: docPath, upto: applied, state: Y.encodeStateAsUpdate(doc) }, (answer) => {
    if (sentOn !== connection) return;
    compacting = false;
    inflight -= 1;
    answered(answer);
    if (answer?.compacted) compactions += 1;
  });
}

doc.on("update", (update, origin) => {
  if (origin !== REMOTE && opened) send(update, true);
});

let key = null;  // the document's path as the worker names it
function dial(target) {
  socket = io(`${target}/documents`, { path: sioPath, transports: ["websocket"], reconnection: false,
                                      autoConnect: false });
  socket.on("document.update", (data) => {
    if (data.path !== key) return;
    Y.applyUpdate(doc, new Uint8Array(data.update), REMOTE);
    sawBefore(data.next);
  });

  socket.on("connect", () => {
    print({ connected: socket.id });
    socket.emit("document.open", { path: docPath }, (answer) => {
      if (!answer?.ok) return print({ error: answer });
      key = answer.path;
      const packed = Buffer.from(answer.updates);
      const updates = [];
      for (let at = 0; at < packed.length; at += 4 + packed.readUInt32BE(at)) {
        updates.push(new Uint8Array(packed.subarray(at + 4, at + 4 + packed.readUInt32BE(at))));
      }
      for (const update of updates) Y.applyUpdate(doc, update, REMOTE);
      applied = answer.next;
      for (const position of ahead) if (position < applied) ahead.delete(position);
      while (ahead.delete(applied)) applied += 1;
      const stored = updates.length ? Y.encodeStateVectorFromUpdate(Y.mergeUpdates(updates))
                                    : Y.encodeStateVector(new Y.Doc());
      opened = true;
      inflight = 0;
      const missing = Y.encodeStateAsUpdate(doc, stored);
      if (missing.length > 2) send(missing);  // [0, 0]: no structs, no deletions
      print({ opened: answer.next });
    });
  });
  socket.on("connect_error", (error) => {
    print({ unreachable: error.message });
    again();
  });
  socket.on("disconnect", (reason) => {
    connection += 1;
    opened = false;
    compacting = false;
    inflight = 0;
    print({ dropped: reason });
    again();
  });
}
dial(url);

// Until it is cut on purpose, a window that lost its connection (the worker dropped it, the worker
// or the server went away) tries again, as a page does.
let wanted = false;
function again() {
  setTimeout(() => {
    if (wanted && !socket.connected) socket.connect();
  }, 200);
}

let typed = 0;
let lastEnd = null;  // just after this window's last mark
const pause = () => new Promise((resolve) => setTimeout(resolve, 1));

function placeAfterLastMark() {
  const now = text.toString();
  const from = lastEnd ? Y.createAbsolutePositionFromRelativePosition(lastEnd, doc).index : 0;
  const places = [];
  for (let i = from; i <= now.length; i += 1) {
    if ((i === 0 || now[i - 1] === "]") && (i === now.length || now[i] === "[")) places.push(i);
  }
  return places[Math.floor(random() * places.length)];
}

async function typeMarks(count) {
  for (let n = 0; n < count; n += 1) {
    const mark = `[${name}${String(typed).padStart(5, "0")}]`;
    let at = placeAfterLastMark();
    let caret = null;
    for (const key of mark) {
      if (caret) at = Y.createAbsolutePositionFromRelativePosition(caret, doc).index;
      text.insert(at, key);
      caret = Y.createRelativePositionFromTypeIndex(text, at + 1, -1);
      await pause();
    }
    lastEnd = caret;
    typed += 1;
  }
}

let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  queue = queue.then(async () => {
    if (command.cmd === "connect") {
      wanted = true;
      if (command.url) {
        socket.disconnect();
        dial(command.url);
      }
      if (opened) print({ opened: applied });
      else socket.connect();
    }
    else if (command.cmd === "cut") {
      wanted = false;
      socket.disconnect();
      print({ cut: true });
    } else if (command.cmd === "type") {
      await typeMarks(command.marks);
      print({ typed });
    } else if (command.cmd === "state") {
      print({ text: text.toString(), applied, inflight, opened, compactions, ackedKeys });
    } else if (command.cmd === "emit") {
      socket.emit(command.event, revive(command.data), (answer) => print({ ack: answer }));
    }
  });
});
