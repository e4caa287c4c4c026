// The script workers' own class with the queries the code inspector asks that Monaco's class does not
// offer: the implementations of a name and the calls of a function, straight from the language service
// the class holds. A classic script: the worker imports it with importScripts and takes the class the
// factory returns.
self.customTSWorkerFactory = (TypeScriptWorker) => class extends TypeScriptWorker {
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
