// Where the files a tsconfig.json or jsconfig.json extends and the configs it references lie, so that
// the page gives the script workers every file of a config's chain and the configs a solution's config
// names (the workers read them with TypeScript's own reading of configs). Only the project's files: a path relative to the config, or a package in a node_modules
// folder between the config and the project's root, the way TypeScript looks for one.

// A config's name, as the workers look for one in each folder (tsconfig.json first).
export const CONFIG = /\/(?:tsconfig|jsconfig)\.json$/;
export const CONFIG_FILES = ["**/tsconfig.json", "**/jsconfig.json"];
// A config or a file it extends is read up to `bytes`; a chain is followed `depth` files deep.
export const CONFIG_LIMITS = { bytes: 256 * 1024, depth: 8 };

const parentOf = (path) => path.slice(0, path.lastIndexOf("/"));
const inside = (path, folder) => path === folder || path.startsWith(folder + "/");

// `path` with its "." and ".." parts taken out; null when it climbs above "/".
function normalized(path) {
  const parts = [];
  for (const part of path.split("/")) {
    if (part === "..") {
      if (!parts.length) return null;
      parts.pop();
    } else if (part && part !== ".") parts.push(part);
  }
  return "/" + parts.join("/");
}

// A config's text as plain JSON: its comments and trailing commas (tsconfig's own dialect) left out,
// its strings as they are.
function plainJson(text) {
  const out = [];
  // Where the last character that is not white space went.
  let last = -1;
  for (let at = text.charCodeAt(0) === 0xfeff ? 1 : 0; at < text.length;) {
    const char = text[at];
    if (char === '"') {
      let end = at + 1;
      while (end < text.length && text[end] !== '"' && text[end] !== "\n") end += text[end] === "\\" ? 2 : 1;
      out.push(text.slice(at, end + 1));
      last = out.length - 1;
      at = end + 1;
    } else if (char === "/" && text[at + 1] === "/") {
      const end = text.indexOf("\n", at);
      at = end < 0 ? text.length : end;
    } else if (char === "/" && text[at + 1] === "*") {
      const end = text.indexOf("*/", at + 2);
      at = end < 0 ? text.length : end + 2;
      out.push(" ");
    } else {
      if ((char === "}" || char === "]") && out[last] === ",") out[last] = " ";
      out.push(char);
      if (!/\s/.test(char)) last = out.length - 1;
      at += 1;
    }
  }
  return out.join("");
}

// The config's object, or null when the text is none (or too long to be one).
function configObject(text) {
  if (text.length > CONFIG_LIMITS.bytes) return null;
  try {
    const value = JSON.parse(plainJson(text));
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// The places one entry of "extends" of the config at `path` may name, in the order TypeScript tries
// them: { file } a file, { packageFolder } a package whose package.json may name its config
// ("tsconfig") and whose tsconfig.json is its config otherwise. None outside `root`.
function candidates(path, specifier, root) {
  const folder = parentOf(path);
  const withJson = (file) => (file.endsWith(".json") ? [file] : [file, file + ".json"]);
  if (specifier.startsWith("/") || specifier.startsWith("./") || specifier.startsWith("../")) {
    const file = normalized(specifier.startsWith("/") ? specifier : folder + "/" + specifier);
    return file && inside(file, root) ? withJson(file).map((at) => ({ file: at })) : [];
  }
  const name = normalized("/" + specifier);
  if (!name || specifier.includes("\\")) return [];
  const found = [];
  for (let at = folder; inside(at, root); at = parentOf(at)) {
    const file = at + "/node_modules" + name;
    found.push(...withJson(file).map((place) => ({ file: place })), { packageFolder: file });
  }
  return found;
}

// What each entry of the config's "extends" (a name or a list of them) may be, a list of candidates
// per entry; none for a text that is not a config.
export function extendedCandidates(path, text, root) {
  const config = configObject(text);
  const named = config ? config.extends : null;
  const entries = (Array.isArray(named) ? named : [named]).filter((entry) => typeof entry === "string");
  return entries.map((entry) => candidates(path, entry, root)).filter((list) => list.length);
}

// The config a package names in its package.json ("tsconfig"), else its tsconfig.json; none outside
// `root`.
export function packageConfig(packageFolder, packageJsonText, root) {
  const manifest = packageJsonText === null ? null : configObject(packageJsonText);
  const named = manifest && typeof manifest.tsconfig === "string" ? manifest.tsconfig : "tsconfig.json";
  const file = normalized(packageFolder + "/" + named);
  return file && inside(file, root) ? file : null;
}

// The configs the config's "references" name (a config file, or a folder's tsconfig.json); none
// outside `root`, none for a text that is not a config.
export function referencedConfigs(path, text, root) {
  const config = configObject(text);
  const references = config && Array.isArray(config.references) ? config.references : [];
  return references.filter((reference) => reference && typeof reference.path === "string").map(({ path: named }) => {
    const file = normalized(named.startsWith("/") ? named : parentOf(path) + "/" + named);
    return file && (file.endsWith(".json") ? file : file + "/tsconfig.json");
  }).filter((file) => file && inside(file, root));
}
