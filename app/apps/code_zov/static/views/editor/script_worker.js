// The script workers' own class: the queries the code inspector asks that Monaco's class does not offer
// (the implementations of a name, the calls of a function), and the project as a TypeScript service
// sees it. The page hands the workers the project's scripts and the declarations of its packages as
// Monaco's extra libraries (project_scripts.mjs); of those, the project's own scripts are the program's
// files, and the packages' files (under node_modules, with their package.json) are only read when the
// program's imports and @types lead to them, as a service on disk reads them. A classic script: the
// worker imports it with importScripts and takes the class the factory returns.
self.customTSWorkerFactory = (TypeScriptWorker, ts) => {
  const DEPENDENCY = /\/node_modules\//;
  const SOURCE = /\.(?:[cm]?[jt]sx?)$/;
  const KINDS = { js: ts.ScriptKind.JS, mjs: ts.ScriptKind.JS, cjs: ts.ScriptKind.JS, jsx: ts.ScriptKind.JSX,
                  ts: ts.ScriptKind.TS, mts: ts.ScriptKind.TS, cts: ts.ScriptKind.TS, tsx: ts.ScriptKind.TSX };
  // "file:///a/b/c.js" to "file:///a/b", down to the root's "file://".
  const parent = (name) => name.slice(0, Math.max(name.lastIndexOf("/"), 0));
  const isRoot = (dir) => dir.length <= "file://".length;

  return class extends TypeScriptWorker {
    // The folders the extra libraries lie in, each with the names of its subfolders, and the @types
    // folders of the project; made again when the page sends other libraries.
    _layout() {
      const libs = this.getExtraLibs();
      if (this._layoutOf === libs) return this._layoutCache;
      const children = new Map();
      const typeRoots = new Set();
      for (const name of Object.keys(libs)) {
        for (let dir = parent(name), child = null; !isRoot(dir); child = dir, dir = parent(dir)) {
          const known = children.has(dir);
          if (!known) children.set(dir, new Set());
          if (child) children.get(dir).add(child.slice(dir.length + 1));
          if (known) break;
        }
        const first = name.indexOf("/node_modules/");
        if (first >= 0 && name.startsWith("/node_modules/@types/", first)) typeRoots.add(name.slice(0, first) + "/node_modules/@types");
      }
      this._layoutOf = libs;
      this._layoutCache = { children, typeRoots: [...typeRoots].sort() };
      this._settings = null;
      return this._layoutCache;
    }

    _modelNames() {
      return this._ctx.getMirrorModels().map((model) => model.uri.toString());
    }

    getCompilationSettings() {
      const { typeRoots } = this._layout();
      if (!this._settings) {
        this._settings = typeRoots.length ? { ...this._compilerOptions, typeRoots } : this._compilerOptions;
      }
      return this._settings;
    }

    // The open documents and the project's own scripts; a package's files only as its imports reach
    // them. A library a document stands for under another spelling of its name ("%40" for "@") is left
    // to the document.
    getScriptFileNames() {
      const models = this._ctx.getMirrorModels();
      const named = new Set(models.map((model) => model.uri.toString()));
      const spelled = new Set(models.map((model) => model.uri.toString(true)));
      return [...new Set(super.getScriptFileNames())].filter((name) => named.has(name) ||
        (SOURCE.test(name) && !DEPENDENCY.test(name) && !spelled.has(name)));
    }

    // A document's versions and an extra library's count apart: a file that opens (or closes) is read
    // again even when the two counts are the same number.
    getScriptVersion(fileName) {
      const version = super.getScriptVersion(fileName);
      return version && this._getModel(fileName) ? "open:" + version : version;
    }

    getScriptKind(fileName) {
      const suffix = fileName.endsWith(".d.mts") || fileName.endsWith(".d.cts") ? "ts"
        : fileName.slice(fileName.lastIndexOf(".") + 1);
      return KINDS[suffix] ?? super.getScriptKind(fileName);
    }

    directoryExists(path) {
      const dir = path.replace(/\/+$/, "");
      return this._layout().children.has(dir) || this._modelNames().some((name) => name.startsWith(dir + "/"));
    }

    getDirectories(path) {
      return [...(this._layout().children.get(path.replace(/\/+$/, "")) || [])];
    }

    async getImplementationAtPosition(fileName, position) {
      return this._languageService.getImplementationAtPosition(fileName, position);
    }

    // The calls of the function (or functions) at `position`, each with the function that makes it and
    // its spans, in one round trip.
    async getIncomingCallsAtPosition(fileName, position) {
      const service = this._languageService;
      const prepared = service.prepareCallHierarchy(fileName, position);
      const items = Array.isArray(prepared) ? prepared : prepared ? [prepared] : [];
      return items.flatMap((item) => service.provideCallHierarchyIncomingCalls(item.file, item.selectionSpan.start));
    }
  };
};
