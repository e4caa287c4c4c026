// TextMate grammars for the languages Monaco does not colour itself (TOML, shell scripts, ...) and
// for those of installed extensions: the worker's grammar catalog names each grammar with the file
// types it applies to; a language's grammar and every grammar it includes are fetched when a
// document of it is first shown, and vscode-textmate with the Oniguruma engine tokenizes its lines.
// A new catalog (an extension installed, switched or removed) replaces the old one.
import { editor as channel, serverFetch } from "./connection.mjs";

// From the page's base, under the version its files are kept for good by.
const VENDOR = new URL("vendor/textmate", document.baseURI).href;

let monaco = null;
let libraries = null;
let catalog = { revision: "", grammars: [] };
let registry = null;
// scopeName -> raw grammar text, for the registry's loader.
const texts = new Map();
// language -> the registration of its tokenizer, replaced with each catalog.
const registered = new Map();
let generation = 0;

// vscode-textmate and vscode-oniguruma through Monaco's AMD loader, the engine's wasm beside them.
function loadLibraries() {
  if (!libraries) {
    libraries = new Promise((resolve, reject) => {
      const amd = globalThis.require;
      amd.config({ paths: { "vscode-textmate": VENDOR + "/vscode-textmate", "vscode-oniguruma": VENDOR + "/vscode-oniguruma" } });
      amd(["vscode-textmate", "vscode-oniguruma"], (textmate, oniguruma) => resolve({ textmate, oniguruma }), reject);
    }).then(async ({ textmate, oniguruma }) => {
      const wasm = await serverFetch(VENDOR + "/onig.wasm").then((response) => response.arrayBuffer());
      await oniguruma.loadWASM(wasm);
      return {
        textmate,
        onigLib: Promise.resolve({
          createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
          createOnigString: (text) => new oniguruma.OnigString(text),
        }),
      };
    });
  }
  return libraries;
}

function grammarsFor(language) {
  // An extension's grammar wins over the one the worker ships for the same language.
  return catalog.grammars.filter((grammar) => grammar.language === language)
    .sort((a, b) => (a.source === "extension" ? 0 : 1) - (b.source === "extension" ? 0 : 1));
}

function baseName(path) {
  return path.slice(path.lastIndexOf("/") + 1);
}

// The catalog language a document's path belongs to, by whole file name first, then by extension.
function languageOfPath(path) {
  const name = baseName(path);
  const lower = name.toLowerCase();
  for (const grammar of catalog.grammars) {
    if (grammar.language && (grammar.filenames || []).includes(name)) return grammar.language;
  }
  let best = null;
  for (const grammar of catalog.grammars) {
    for (const extension of grammar.extensions || []) {
      if (grammar.language && lower.endsWith(extension.toLowerCase()) && (!best || extension.length > best.length)) {
        best = { language: grammar.language, length: extension.length };
      }
    }
  }
  return best ? best.language : null;
}

// A grammar and every grammar its includes reach, read whole (long ones in chunks).
async function fetchClosure(scope) {
  const answer = await channel.request("editor.textmate.closure.get",
                                       { scope, revision: catalog.revision, knownIds: [] });
  for (const body of Object.values(answer.bodies || {})) {
    let text = body.text || "";
    let next = body.nextOffset;
    while (typeof next === "number") {
      const chunk = await channel.request("editor.textmate.chunk.get", { id: body.id, revision: catalog.revision, offset: next });
      text += chunk.text;
      next = chunk.nextOffset;
    }
    if (!texts.has(body.scopeName)) texts.set(body.scopeName, text);
  }
}

class LineState {
  constructor(ruleStack) { this.ruleStack = ruleStack; }
  clone() { return new LineState(this.ruleStack); }
  equals(other) { return other instanceof LineState && other.ruleStack === this.ruleStack; }
}

// The scope Monaco's theme matches a token by: the innermost one that says what the text is.
function tokenScope(scopes) {
  for (let i = scopes.length - 1; i > 0; i--) if (!/^(meta|source|text)\./.test(scopes[i])) return scopes[i];
  return scopes[scopes.length - 1] || "";
}

async function tokensProvider(language, mine) {
  const { textmate } = await loadLibraries();
  const grammar = grammarsFor(language)[0];
  if (!grammar || mine !== generation) return null;
  await fetchClosure(grammar.scopeName);
  const loaded = await registry.loadGrammar(grammar.scopeName);
  if (!loaded) return null;
  return {
    getInitialState: () => new LineState(textmate.INITIAL),
    tokenize(line, state) {
      const result = loaded.tokenizeLine(line, state.ruleStack);
      return { endState: new LineState(result.ruleStack),
               tokens: result.tokens.map((token) => ({ startIndex: token.startIndex, scopes: tokenScope(token.scopes) })) };
    },
  };
}

async function newRegistry() {
  const { textmate, onigLib } = await loadLibraries();
  return new textmate.Registry({
    onigLib,
    loadGrammar: async (scopeName) => {
      if (!texts.has(scopeName)) {
        const known = catalog.grammars.some((grammar) => grammar.scopeName === scopeName);
        if (!known) return null;
        await fetchClosure(scopeName);
      }
      const text = texts.get(scopeName);
      return text === undefined ? null : textmate.parseRawGrammar(text, scopeName + ".json");
    },
    getInjections: (scopeName) => catalog.grammars.filter((grammar) => (grammar.injectTo || []).includes(scopeName))
      .map((grammar) => grammar.scopeName),
  });
}

function setLanguage(model) {
  if (model.uri.scheme !== "file" && model.uri.scheme !== "readonly" && model.uri.scheme !== "diff") return;
  const language = languageOfPath(model.uri.path);
  if (language && model.getLanguageId() !== language) monaco.editor.setModelLanguage(model, language);
}

// Reads the catalog (again) and gives every language of it its tokenizer.
async function refresh() {
  const mine = ++generation;
  const answer = await channel.request("editor.textmate.catalog.get");
  if (mine !== generation) return;
  catalog = { revision: answer.revision || "", grammars: Array.isArray(answer.grammars) ? answer.grammars : [] };
  texts.clear();
  registry = await newRegistry();
  const known = new Set(monaco.languages.getLanguages().map((language) => language.id));
  for (const language of new Set(catalog.grammars.map((grammar) => grammar.language).filter(Boolean))) {
    if (!known.has(language)) {
      const grammars = grammarsFor(language);
      monaco.languages.register({ id: language, extensions: grammars.flatMap((grammar) => grammar.extensions || []),
                                  filenames: grammars.flatMap((grammar) => grammar.filenames || []) });
    }
    if (registered.has(language)) registered.get(language).dispose();
    registered.set(language, monaco.languages.registerTokensProviderFactory(language,
                                                                            { create: () => tokensProvider(language, mine) }));
  }
  for (const model of monaco.editor.getModels()) {
    setLanguage(model);
    // A model of a language whose grammar changed is tokenized again with the new one.
    const language = model.getLanguageId();
    if (registered.has(language)) {
      monaco.editor.setModelLanguage(model, "plaintext");
      monaco.editor.setModelLanguage(model, language);
    }
  }
}

export function start(api) {
  monaco = api;
  monaco.editor.onDidCreateModel(setLanguage);
  const again = () => refresh().catch((error) => console.warn("the grammar catalog could not be read:", error));
  channel.events.on("editor.textmate.projectionChanged", again);
  channel.events.on("connect", ({ reconnect }) => { if (reconnect) again(); });
  again();
}
