import { nextTask } from "../../dom.mjs";

// Monaco's own prebuilt bundle (an AMD loader, the editor, its languages), copied beside the page. The
// bundle is a few files where Monaco's ESM tree is about a thousand modules, each fetched through the
// app's proxy one level of imports after another. The page preloads the bundle's files. The editor's
// web workers come from the same folder. Both are named from the page's base, the version the page
// names its folder's files by (this module runs from the page's bundle, not from its own address).
const MONACO = new URL("vendor/monaco/vs", document.baseURI).href;
// The script workers' class with the code inspector's extra queries (a full URL: the worker runs from a
// blob and would resolve a relative one against it).
const SCRIPT_WORKER = new URL("views/editor/script_worker.js", document.baseURI).href;
// Making the bundle's modules takes the page's main thread for a few hundred milliseconds (in slices,
// below): the bundle runs once the editor has asked the worker for the window's first file (which the
// worker then reads meanwhile), or has none to ask for, and at the latest START_BY_MS after this module
// ran.
const START_BY_MS = 300;
let start;
const wanted = new Promise((resolve) => {
  start = resolve;
  setTimeout(resolve, START_BY_MS);
});
// Called by the editor once its first file is asked for.
export const startBundle = () => start();

// The bundle defines its ~900 modules as it runs, and the loader runs each module's factory as it is
// defined: one task of 150-250 ms in which no click, key or socket message is taken. Its definitions are
// queued instead and made a slice of SLICE_MS at a time, each slice a task of its own, so the page
// answers between them; once the editor's module is made, definitions (a language's script loaded
// later) are made at once again.
const SLICE_MS = 8;

function defineInSlices(amdDefine) {
  const queue = [];
  let sliced = true;
  let draining = false;
  async function drain() {
    draining = true;
    while (queue.length) {
      await nextTask();
      const until = performance.now() + SLICE_MS;
      while (queue.length && performance.now() < until) {
        try {
          amdDefine(...queue.shift());
        } catch (error) {
          console.error("an editor module could not be defined:", error);
        }
      }
    }
    draining = false;
  }
  const define = (...args) => {
    if (!sliced && !draining) return amdDefine(...args);
    queue.push(args);
    if (!draining) drain();
  };
  define.amd = amdDefine.amd;
  globalThis.define = define;
  return () => { sliced = false; };
}

export const monacoBundle = wanted.then(() => new Promise((resolve, reject) => {
  // The loader runs with the page (index.html), before its modules.
  const amd = globalThis.require;
  if (typeof amd !== "function" || typeof amd.config !== "function") {
    reject(new Error("the editor's loader could not be fetched"));
    return;
  }
  amd.config({ paths: { vs: MONACO } });
  const allDefined = defineInSlices(globalThis.define);
  amd(["vs/editor/editor.main"], () => {
    allDefined();
    // Before any script is opened: a change of the options restarts a worker already running, and
    // the languages' features are chosen once, when their first script opens.
    const scripts = globalThis.monaco.languages.typescript;
    for (const defaults of [scripts.typescriptDefaults, scripts.javascriptDefaults]) {
      defaults.setWorkerOptions({ customWorkerPath: SCRIPT_WORKER });
      // Imports are resolved as Node resolves them: into node_modules, by a package's "types".
      defaults.setCompilerOptions({ ...defaults.getCompilerOptions(),
                                    moduleResolution: scripts.ModuleResolutionKind.NodeJs });
      // Scripts of JavaScript too: the workers check those their configs or comments ask them to.
      defaults.setDiagnosticsOptions({ ...defaults.getDiagnosticsOptions(), noSemanticValidation: false });
      // Go to Definition, the references and rename are the page's own, which know the files no
      // editor holds (script_navigation.mjs).
      defaults.setModeConfiguration({ ...defaults.modeConfiguration, definitions: false, references: false,
                                      rename: false });
    }
    resolve(globalThis.monaco);
  }, reject);
}));
// A page that never shows the editor does not report its failure as unhandled; the view does.
monacoBundle.catch(() => {});
