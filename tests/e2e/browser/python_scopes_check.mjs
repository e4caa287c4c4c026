// The page's Python scopes (views/editor/python_scopes.mjs) run in node:   node python_scopes_check.mjs <texts json>
// Prints, per text, its scopes as [start, end] pairs (a region marked "region"), as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { pythonScopes } = await import(path.join(here, "../../../app/apps/code_zov/static/views/editor/python_scopes.mjs"));
console.log(JSON.stringify(JSON.parse(process.argv[2]).map((text) =>
  pythonScopes(text.split("\n")).map(({ start, end, region }) => (region ? [start, end, "region"] : [start, end])))));
