// Whether what answers at the page's address is still the server that served the page. While the
// server is stopped or restarting another user may bind its port, and the browser sends the
// connection token's cookie to whatever answers there: a page waiting for its server asks without
// credentials, and makes its connections again only once the answer proves the server. The key of
// the proof is read as the page starts, from the server that has just served it, and kept for the
// origin, for a page loaded again while the server is away.
import { hmacSha256 } from "./sha256.mjs";

const PROOF = "/api/server-proof";
const KEPT = "zov.serverProofKey";
const RETRY_MS = 1000;

// What a page waiting for its server says while something else answers at the address.
export const OTHER_ANSWERS = "Something else answers at this address, not this workbench's server: this page sends " +
  "it nothing and waits for the server.";

// Hex digits; null with the connection token off (there is no credential to keep); undefined when the
// key could not be read, which leaves nothing to check an answer by.
const usable = (value) => typeof value === "string" || value === null;
function kept() {
  try {
    const text = localStorage.getItem(KEPT);
    const value = text === null ? undefined : JSON.parse(text);
    return usable(value) ? value : undefined;
  } catch {
    return undefined;
  }
}
const key = fetch(PROOF, { cache: "no-store", credentials: "same-origin" })
  .then((reply) => reply.json())
  .then((body) => {
    if (!body || !usable(body.key)) return kept();
    try {
      localStorage.setItem(KEPT, JSON.stringify(body.key));
    } catch {
      // Not kept: a page loaded again while the server is away then cannot tell it.
    }
    return body.key;
  }, kept);

function nonce() {
  return Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// "ours", "away" (nothing answers) or "other" (what answers does not prove it is the server).
async function check() {
  const known = await key;
  const asked = nonce();
  // A redirect is not followed: it answers with no proof.
  const reply = await fetch(PROOF + "?nonce=" + asked, { credentials: "omit", cache: "no-store", redirect: "manual" })
    .catch(() => null);
  if (!reply) return "away";
  if (known === null) return "ours";
  const body = await reply.json().catch(() => null);
  if (known === undefined || !body || typeof body.proof !== "string") return "other";
  return body.proof === await hmacSha256(known, asked) ? "ours" : "other";
}

// The page's one gate: open while the server stands proven; shut (`distrust`) when a connection of
// the page is lost, until the server proves itself again or the page learns it from someone who
// checked (`trust`). What waits for it runs once it is open again.
let proven = true;
let distrusts = 0;
const waiting = [];
const listeners = [];

function tell(state) {
  for (const listener of listeners) listener(state);
}

// `listener(state)`: "away" or "other" after every answer that did not prove the server, "ours" once
// it has proved itself.
export function onState(listener) {
  listeners.push(listener);
}

export function trust() {
  if (proven) return;
  proven = true;
  tell("ours");
  for (const work of waiting.splice(0)) work();
}

// The first ask a second after the loss, as the server or a worker that is starting refuses a
// while; then once a second.
export function distrust() {
  if (!proven) return;
  proven = false;
  const mine = ++distrusts;
  const given = () => proven || distrusts !== mine;
  (async () => {
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      if (given()) return;
      const state = await check();
      if (given()) return;
      if (state === "ours") return trust();
      tell(state);
    }
  })();
}

// Runs `work` now, or once the server has proved itself while the gate is shut.
export function whenProven(work) {
  if (proven) work();
  else waiting.push(work);
}

// A request of the server that carries the page's credentials: sent once the gate is open.
export function serverFetch(url, options) {
  return new Promise((resolve) => whenProven(resolve)).then(() => fetch(url, options));
}
