// The IDE page's SHA-256 as a page on a plain-http origin computes it, without the browser's digest:
//   node sha256_check.mjs <texts json>
// Prints the hex digests of the texts, in order, as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

Object.defineProperty(globalThis, "crypto", { value: undefined, configurable: true });
const here = path.dirname(fileURLToPath(import.meta.url));
const { sha256 } = await import(path.join(here, "../../../app/apps/code_zov/static/sha256.mjs"));
const digests = [];
for (const text of JSON.parse(process.argv[2])) digests.push(await sha256(text));
console.log(JSON.stringify(digests));
