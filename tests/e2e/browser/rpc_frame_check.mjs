// The IDE page's RPC payload codec (app/apps/code_zov/static/rpc_frame.mjs) against payloads and
// frames the worker and the Python side produced:   node rpc_frame_check.mjs <fixture json>
// fixture: {"decode": [{"name", "hex", "message"}], "refuse": [{"name", "hex", "error"}], "encode": [message]}.
// Prints one JSON line: {"failures": [...], "encoded": [hex]} for the Python side to decode.
import { readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";

const { decodeMessage, encodeMessage } = await import("../../../app/apps/code_zov/static/rpc_frame.mjs");
const fixture = JSON.parse(readFileSync(process.argv[2], "utf8"));
const failures = [];
const bytes = (hex) => Uint8Array.from(Buffer.from(hex, "hex"));
// Binary values compare as their hex text, the fixture's JSON form of them.
const plain = (value) => JSON.parse(JSON.stringify(value, (key, item) =>
  item instanceof Uint8Array ? Buffer.from(item).toString("hex") : item));

for (const { name, hex, message } of fixture.decode) {
  try {
    const got = plain(await decodeMessage(bytes(hex)));
    if (!isDeepStrictEqual(got, message)) failures.push({ name, got, expected: message });
    const asBuffer = plain(await decodeMessage(bytes(hex).buffer));
    if (!isDeepStrictEqual(asBuffer, message)) failures.push({ name: name + " (ArrayBuffer)", got: asBuffer });
  } catch (error) {
    failures.push({ name, error: String(error.message) });
  }
}
for (const { name, hex, error } of fixture.refuse) {
  try {
    const got = await decodeMessage(bytes(hex));
    failures.push({ name, accepted: plain(got) });
  } catch (refusal) {
    if (!String(refusal.message).startsWith(error)) failures.push({ name, error: refusal.message, expected: error });
  }
}
const encoded = fixture.encode.map((message) => Buffer.from(encodeMessage(message)).toString("hex"));
console.log(JSON.stringify({ failures, encoded }));
