// The script workers' own class: the queries the page asks that Monaco's class does not offer (the
// implementations of a name, the calls of a function, a name's references and a rename's places with
// whether they are all), and the project as a TypeScript service sees it. The page hands the workers
// the project's scripts, its configs and package.json files and the declarations of its packages as
// Monaco's extra libraries (project_scripts.mjs); of those, the project's own scripts are the
// programs' files, and the packages' files (under node_modules, with their package.json) are only
// read when the programs' imports and @types lead to them, as a service on disk reads them.
// A file takes the compiler options of the nearest tsconfig.json or jsconfig.json of its folder or
// those above that includes it, itself or through a config its "references" name (each config and its
// chain of "extends" read by TypeScript itself, from the files the page gave), and a file no config
// includes the options Monaco's defaults hold. Monaco's class holds one language service
// with one set of options: here each set of options the project's configs make has a service of its
// own (a view of this worker with those options, the files its configs govern as its program's), and
// each query goes to the service of its file's config; the references, the implementations, the calls
// and a rename's places also come from the other programs that hold the file (a package that imports
// another). A classic script: the worker imports it with importScripts and takes the class the factory
// returns.
self.customTSWorkerFactory = (TypeScriptWorker, typescriptServices, libFiles) => {
  const ts = typescriptServices.typescript;
  const DEPENDENCY = /\/node_modules\//;
  const SOURCE = /\.(?:[cm]?[jt]sx?)$/;
  const JAVASCRIPT = /\.[cm]?jsx?$/;
  const CONFIG = /\/(?:tsconfig|jsconfig)\.json$/;
  const KINDS = { js: ts.ScriptKind.JS, mjs: ts.ScriptKind.JS, cjs: ts.ScriptKind.JS, jsx: ts.ScriptKind.JSX,
                  ts: ts.ScriptKind.TS, mts: ts.ScriptKind.TS, cts: ts.ScriptKind.TS, tsx: ts.ScriptKind.TSX };
  // What a jsconfig.json means before its own options, as TypeScript's editors take it.
  const JSCONFIG = { allowJs: true, maxNodeModuleJsDepth: 2, allowSyntheticDefaultImports: true, skipLibCheck: true,
                     noEmit: true };
  // Options that check the build's own list of files, which a program here does not hold (it has the
  // files its configs govern and what they import): they would report a file as missing from the list.
  const BUILD_LIST_OPTIONS = ["composite", "rootDir"];
  // The service of the files no config governs.
  const DEFAULTS = "";
  // "file:///a/b/c.js" to "file:///a/b", down to the root's "file://".
  const parent = (name) => name.slice(0, Math.max(name.lastIndexOf("/"), 0));
  const isRoot = (dir) => dir.length <= "file://".length;
  const within = (dir, folder) => dir === folder || dir.startsWith(folder + "/");
  const isLibrary = (name) => name.startsWith("file:///") && Object.hasOwn(libFiles, name.slice("file:///".length));
  // One name per set of options, whatever the order its configs wrote them in.
  const optionsKey = (options) => JSON.stringify(Object.keys(options).sort().map((key) => [key, options[key]]));
  // How many places of the files that import a name's files are asked at most, for one query.
  const IMPORTER_ASKS = 200;
  const spanKey = (entry) => `${entry.fileName}:${entry.textSpan.start}:${entry.textSpan.length}`;

  // The config `name` (read with the files of its chain from `libs`): its compiler options, the files
  // it includes (by "files", "include" and "exclude", of those `entries` lists) and the configs its
  // "references" name; null when it cannot be read. Options TypeScript does not know, and a file of
  // the chain that is not there, are left out; @types folders are those of the config's folder and
  // those above, as TypeScript looks for them.
  function readConfig(name, libs, typeRoots, entries) {
    const dir = parent(name);
    const textOf = (path) => (Object.hasOwn(libs, path) ? libs[path].content : undefined);
    const host = { useCaseSensitiveFileNames: true, readFile: textOf, fileExists: (path) => textOf(path) !== undefined,
                   readDirectory: (root, extensions, excludes, includes, depth) => ts.matchFiles(root, extensions,
                     excludes, includes, true, dir, depth, entries, (path) => path) };
    try {
      const source = ts.parseJsonText(name, textOf(name));
      const parsed = ts.parseJsonSourceFileConfigFileContent(source, host, dir,
        name.endsWith("/jsconfig.json") ? JSCONFIG : undefined, name);
      const options = { ...parsed.options, allowNonTsExtensions: true };
      for (const option of ["configFilePath", ...BUILD_LIST_OPTIONS]) delete options[option];
      options.typeRoots ??= typeRoots.filter((root) => within(dir, parent(parent(root))));
      return { options, files: new Set(parsed.fileNames),
               references: (parsed.projectReferences || []).map((reference) => ts.resolveProjectReferencePath(reference)) };
    } catch {
      return null;
    }
  }

  return class extends TypeScriptWorker {
    constructor(ctx, createData) {
      super(ctx, createData);
      // Kept on an object that the services' hosts (views of this worker) share with it.
      this._shared = { libs: null, project: null, services: new Map(), registry: ts.createDocumentRegistry() };
      // Every query of a language service names its file first: it goes to the service of the file.
      this._languageService = new Proxy({}, {
        get: (_, query) => (fileName, ...rest) => this._serviceOf(fileName)[query](fileName, ...rest),
      });
    }

    // The project as the extra libraries and the open documents lay it out: the folders (each with the
    // names of its subfolders and files), the @types folders, the config of each folder (its
    // tsconfig.json, else its jsconfig.json) and the configs they reference, each with its options;
    // made again when the page sends other libraries or a document opens or closes, and the services
    // of options no config has any more go.
    _project() {
      const shared = this._shared;
      const libs = this.getExtraLibs();
      const models = this._modelNames().join("\n");
      if (shared.libs === libs && shared.models === models) return shared.project;
      const children = new Map();
      const files = new Map();
      const typeRoots = new Set();
      const names = [...new Set([...Object.keys(libs), ...this._modelNames()])];
      for (const name of names) {
        if (!files.has(parent(name))) files.set(parent(name), []);
        files.get(parent(name)).push(name.slice(parent(name).length + 1));
        for (let dir = parent(name), child = null; !isRoot(dir); child = dir, dir = parent(dir)) {
          const known = children.has(dir);
          if (!known) children.set(dir, new Set());
          if (child) children.get(dir).add(child.slice(dir.length + 1));
          if (known) break;
        }
        const first = name.indexOf("/node_modules/");
        if (first >= 0 && name.startsWith("/node_modules/@types/", first)) typeRoots.add(name.slice(0, first) + "/node_modules/@types");
      }
      const sortedRoots = [...typeRoots].sort();
      const entries = (path) => {
        const dir = path.replace(/\/+$/, "");
        return { files: files.get(dir) || [], directories: [...(children.get(dir) || [])] };
      };
      const folders = new Map();
      for (const name of Object.keys(libs)) {
        const dir = parent(name);
        const besideTsconfig = name.endsWith("/jsconfig.json") && Object.hasOwn(libs, dir + "/tsconfig.json");
        if (CONFIG.test(name) && !DEPENDENCY.test(name) && !besideTsconfig) folders.set(dir, name);
      }
      // Each config read once, those a folder's config references (and theirs) too.
      const configs = new Map();
      const optionsOf = new Map();
      const pending = [...folders.values()];
      while (pending.length) {
        const name = pending.pop();
        if (configs.has(name) || !Object.hasOwn(libs, name)) continue;
        const config = readConfig(name, libs, sortedRoots, entries);
        configs.set(name, config && { key: optionsKey(config.options), files: config.files, references: config.references });
        if (!config) continue;
        optionsOf.set(optionsKey(config.options), config.options);
        pending.push(...config.references);
      }
      for (const [key, service] of shared.services) {
        if (key !== DEFAULTS && !optionsOf.has(key)) {
          service.dispose();
          shared.services.delete(key);
        }
      }
      Object.assign(shared, { libs, models });
      shared.project = { children, typeRoots: sortedRoots, folders, configs, optionsOf, holders: new Map(), settings: null };
      return shared.project;
    }

    // The config that governs `fileName`: of the configs of its folder and those above, the nearest
    // that includes it, itself or through its references (a solution's config that includes no file
    // gives its options to none); null where none does.
    _configOf(fileName) {
      const { folders, configs, holders } = this._project();
      if (!holders.has(fileName)) {
        const seen = new Set();
        const holder = (name) => {
          const config = configs.get(name);
          if (!config || seen.has(name)) return null;
          seen.add(name);
          if (config.files.has(fileName)) return config;
          for (const reference of config.references) {
            const found = holder(reference);
            if (found) return found;
          }
          return null;
        };
        let found = null;
        for (let at = parent(fileName); !isRoot(at) && !found; at = parent(at)) {
          if (folders.has(at)) found = holder(folders.get(at));
        }
        holders.set(fileName, found);
      }
      return holders.get(fileName);
    }

    _keyOf(fileName) {
      return this._configOf(fileName)?.key ?? DEFAULTS;
    }

    // The language service of the options `key` names, made when first asked for: the files no config
    // governs have this worker as its host, the others a view of it with their config's options.
    _service(key) {
      const { services, registry } = this._shared;
      if (!services.has(key)) {
        const options = this._project().optionsOf.get(key);
        const host = key === DEFAULTS ? this : Object.create(this, {
          getCompilationSettings: { value: () => options },
          getScriptFileNames: { value: () => this._filesOf(key) },
        });
        services.set(key, ts.createLanguageService(host, registry));
      }
      return services.get(key);
    }

    _serviceOf(fileName) {
      return this._service(this._keyOf(fileName));
    }

    // What every program that holds `fileName` answers to `query`, its own service's first, each place
    // (named by `keyOf`) once.
    _everywhere(fileName, query, keyOf = spanKey) {
      if (isLibrary(fileName)) return undefined;
      const own = this._serviceOf(fileName);
      const others = [DEFAULTS, ...this._project().optionsOf.keys()].map((key) => this._service(key))
        .filter((service) => service !== own && service.getProgram()?.getSourceFile(fileName));
      const seen = new Set();
      return [own, ...others].flatMap((service) => query(service) || []).filter((entry) => {
        const key = keyOf(entry);
        if (seen.has(key)) return false;
        seen.add(key);
        return true;
      });
    }

    // The places `spots` of a name with those the files that import theirs find of it: { places,
    // whole, exported }, `whole` false where more places were to be asked than are, `exported` whether
    // a file of the places exports the name. TypeScript finds the uses of
    // a CommonJS export (`module.exports = { name }`) from the files that require it, not from the file
    // that exports it: each file importing a file of the places that exports the name is asked
    // (`ask(service, file, offset)`) where the name is written in it, and what it answers joins the
    // places when it holds one of them; the files it reaches are followed the same way.
    _withImporters(spots, ask) {
      if (!spots || !spots.length) return { places: spots || [], whole: true, exported: false };
      const programs = [DEFAULTS, ...this._project().optionsOf.keys()].map((key) => this._service(key).getProgram())
        .filter(Boolean);
      const holding = (fileName) => programs.find((program) => program.getSourceFile(fileName));
      const first = spots[0];
      const name = holding(first.fileName)?.getSourceFile(first.fileName).text
        .slice(first.textSpan.start, first.textSpan.start + first.textSpan.length);
      if (!name || !/^[\p{L}\p{Nl}$_][\p{L}\p{Nl}\p{Mn}\p{Mc}\p{Nd}\p{Pc}$]*$/u.test(name)) {
        return { places: spots, whole: true, exported: false };
      }
      // Another file reaches a module's names only through what it exports (a CommonJS module's symbol
      // is its source file's own, which the checker does not answer for it).
      const exportsName = (fileName) => {
        const program = holding(fileName);
        const source = program && program.getSourceFile(fileName);
        const module = source && source.symbol;
        return Boolean(module) && program.getTypeChecker().getExportsOfModule(module).some((symbol) => symbol.name === name);
      };
      // The files each file is imported by (`imports`, require calls too, is the compiler's own list).
      const importers = new Map();
      for (const program of programs) {
        for (const source of program.getSourceFiles()) {
          if (source.isDeclarationFile || DEPENDENCY.test(source.fileName)) continue;
          for (const specifier of source.imports || []) {
            const target = program.getResolvedModuleFromModuleSpecifier(specifier)?.resolvedModule?.resolvedFileName;
            if (!target || target === source.fileName) continue;
            if (!importers.has(target)) importers.set(target, new Set());
            importers.get(target).add(source.fileName);
          }
        }
      }
      const found = new Map(spots.map((spot) => [spanKey(spot), spot]));
      // Places of the name answered already as another's (one ask for each other thing of that name).
      const others = new Set();
      const written = new RegExp(`(?<![\\p{L}\\p{N}$_])${name.replace(/\$/g, "\\$")}(?![\\p{L}\\p{N}$_])`, "gu");
      const followed = new Set();
      const queue = [...new Set(spots.map((spot) => spot.fileName))];
      let asked = 0;
      let exported = false;
      while (queue.length) {
        const file = queue.shift();
        if (followed.has(file)) continue;
        followed.add(file);
        if (!exportsName(file)) continue;
        exported = true;
        // In the order of their names, so that where the asks run out the same places were found.
        for (const importer of [...(importers.get(file) || [])].sort()) {
          for (const { index } of holding(importer).getSourceFile(importer).text.matchAll(written)) {
            const at = `${importer}:${index}:${name.length}`;
            if (found.has(at) || others.has(at)) continue;
            if (++asked > IMPORTER_ASKS) return { places: [...found.values()], whole: false, exported };
            const answer = this._everywhere(importer, (service) => ask(service, importer, index)) || [];
            if (!answer.some((entry) => found.has(spanKey(entry)))) {
              for (const entry of answer) others.add(spanKey(entry));
              continue;
            }
            for (const entry of answer) {
              if (found.has(spanKey(entry))) continue;
              found.set(spanKey(entry), entry);
              queue.push(entry.fileName);
            }
          }
        }
      }
      return { places: [...found.values()], whole: true, exported };
    }

    _modelNames() {
      return this._ctx.getMirrorModels().map((model) => model.uri.toString());
    }

    getCompilationSettings() {
      const project = this._project();
      project.settings ??= project.typeRoots.length ? { ...this._compilerOptions, typeRoots: project.typeRoots }
        : this._compilerOptions;
      return project.settings;
    }

    getDefaultLibFileName(options) {
      return ts.getDefaultLibFileName(options);
    }

    // The open documents and the project's own scripts that the options `key` govern; a package's
    // files only as its imports reach them. A library a document stands for under another spelling of
    // its name ("%40" for "@") is left to the document.
    _filesOf(key) {
      const models = this._ctx.getMirrorModels();
      const named = new Set(models.map((model) => model.uri.toString()));
      const spelled = new Set(models.map((model) => model.uri.toString(true)));
      return [...new Set(super.getScriptFileNames())].filter((name) => (named.has(name) ||
        (SOURCE.test(name) && !DEPENDENCY.test(name) && !spelled.has(name))) && this._keyOf(name) === key);
    }

    getScriptFileNames() {
      return this._filesOf(DEFAULTS);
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
      return this._project().children.has(dir) || this._modelNames().some((name) => name.startsWith(dir + "/"));
    }

    getDirectories(path) {
      return [...(this._project().children.get(path.replace(/\/+$/, "")) || [])];
    }

    // A script of JavaScript is checked where its options or its own comment ask for it (checkJs,
    // "// @ts-check"), as TypeScript checks one; others get no semantic problems, as before.
    async getSemanticDiagnostics(fileName) {
      if (JAVASCRIPT.test(fileName)) {
        const program = this._serviceOf(fileName).getProgram();
        const source = program && program.getSourceFile(fileName);
        if (!source || !ts.isCheckJsEnabledForFile(source, program.getCompilerOptions())) return [];
      }
      return super.getSemanticDiagnostics(fileName);
    }

    async getCompilerOptionsDiagnostics(fileName) {
      return isLibrary(fileName) ? [] : TypeScriptWorker.clearFiles(this._serviceOf(fileName).getCompilerOptionsDiagnostics());
    }

    // The references of the name at `position`: { places, whole, exported }, as _withImporters answers.
    async getReferencePlaces(fileName, position) {
      const ask = (service, file, offset) => service.getReferencesAtPosition(file, offset);
      return this._withImporters(this._everywhere(fileName, (service) => ask(service, fileName, position)), ask);
    }

    // Where a rename at `position` changes the name (names in strings and comments left as they are):
    // { places, whole, exported }, as _withImporters answers.
    async getRenamePlaces(fileName, position) {
      const ask = (service, file, offset) => service.findRenameLocations(file, offset, false, false, false);
      return this._withImporters(this._everywhere(fileName, (service) => ask(service, fileName, position)), ask);
    }

    async getImplementationAtPosition(fileName, position) {
      return this._everywhere(fileName, (service) => service.getImplementationAtPosition(fileName, position));
    }

    // The calls of the function (or functions) at `position`, each with the function that makes it and
    // its spans, in one round trip.
    async getIncomingCallsAtPosition(fileName, position) {
      return this._everywhere(fileName, (service) => {
        const prepared = service.prepareCallHierarchy(fileName, position);
        const items = Array.isArray(prepared) ? prepared : prepared ? [prepared] : [];
        return items.flatMap((item) => service.provideCallHierarchyIncomingCalls(item.file, item.selectionSpan.start));
      }, (call) => `${call.from.file}:${call.from.selectionSpan.start}`);
    }
  };
};
