// What the browser keeps for the page: the layout (sizes, the view shown) in localStorage, and every
// edited buffer in IndexedDB as it is typed, so that nothing typed is lost to a lost connection, a
// restarted server or a reload. A buffer is kept per window (the id a reload keeps) and file.
const PREFIX = "zov.layout.";

export function layoutGet(key, fallback) {
  try {
    const value = JSON.parse(localStorage.getItem(PREFIX + key));
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function layoutSet(key, value) {
  try {
    localStorage.setItem(PREFIX + key, JSON.stringify(value));
  } catch {
    // A full or refused storage only loses the layout.
  }
}

// A kept buffer: { window, path, project, text, base (the SHA-256 of the disk text it was edited from),
// seq (the window's edit sequence of the file), sentSeq (the seq of the last text sent to the worker),
// known (SHA-256s of texts the worker may hold of this file: the opened text, what was sent since),
// saveWanted (a save asked for while disconnected), updatedAt }.
const DATABASE = "zov-buffers";
const BUFFERS = "buffers";
let database = null;

function opened() {
  if (!database) {
    database = new Promise((resolve, reject) => {
      const request = indexedDB.open(DATABASE, 1);
      request.onupgradeneeded = () => {
        const store = request.result.createObjectStore(BUFFERS, { keyPath: ["window", "path"] });
        store.createIndex("window", "window");
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  return database;
}

async function transact(mode, work) {
  const db = await opened();
  return new Promise((resolve, reject) => {
    const transaction = db.transaction(BUFFERS, mode);
    const result = work(transaction.objectStore(BUFFERS));
    transaction.oncomplete = () => resolve(result && "result" in result ? result.result : undefined);
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error || new Error("the browser store refused the change"));
  });
}

export function bufferGet(window, path) {
  return transact("readonly", (store) => store.get([window, path]));
}

// Settles once the buffer is on the browser's disk (the transaction committed).
export function bufferPut(record) {
  return transact("readwrite", (store) => store.put({ ...record, updatedAt: Date.now() }));
}

export function bufferDelete(window, path) {
  return transact("readwrite", (store) => store.delete([window, path]));
}

// Every kept buffer, of every window.
export function bufferList() {
  return transact("readonly", (store) => store.getAll());
}

// The buffers of `from` become `to`'s (a window that closed handing them to one that is open).
export async function bufferAdopt(from, to, path) {
  const record = await bufferGet(from, path);
  if (!record) return null;
  await transact("readwrite", (store) => {
    store.delete([from, path]);
    store.put({ ...record, window: to });
  });
  return { ...record, window: to };
}

// Whether the window named holds its lock, that is whether it is open (in this browser).
export async function windowOpen(window) {
  if (!navigator.locks) return true;
  const { held } = await navigator.locks.query();
  return held.some((lock) => lock.name === "zov-window:" + window);
}

// Held for the life of this window, so that other windows can tell it is open.
export function holdWindow(window) {
  if (navigator.locks) navigator.locks.request("zov-window:" + window, () => new Promise(() => {}));
}
