// The pages' SHA-256, and with a key their HMAC-SHA256, as a page on a plain-http origin computes
// them, without the browser's digest:
//   node sha256_check.mjs <texts json> [<key hex>]
// Prints the hex digests (or MACs) of the texts, in order, as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

Object.defineProperty(globalThis, "crypto", { value: undefined, configurable: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const { hmacSha256, sha256 } = await import(path.join(here, "../../../frontend/static/js/sha256.mjs"));
const [texts, key] = process.argv.slice(2);
const digests = [];
for (const text of JSON.parse(texts)) digests.push(await (key === undefined ? sha256(text) : hmacSha256(key, text)));
console.log(JSON.stringify(digests));
