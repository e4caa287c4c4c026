// What the road benchmark measures inside a page (the IDE's frame or the floor page): from an input
// event to the first task after its effect is on screen. Injected with `frame.evaluate(installProbe)`.
//
// `__road.arm(selector, expected, type)` waits for the next `type` event (keydown, click) and then for
// the text of `selector` to hold `expected`; `__road.result` settles with the milliseconds from the
// event's own time stamp (when the browser made it, so a busy page's wait is counted) to the task
// after the mutation that drew it (the frame's paint is done by then). `__road.written(selector,
// expected, write)` is the same from a call of `write()` instead of an event.
export function installProbe() {
  if (globalThis.__road) return;
  // The selector is matched anew each time: the editor makes new lines when its model changes.
  const holds = (selector, expected) => (document.querySelector(selector)?.textContent || "").includes(expected);
  const drawn = (selector, expected, since, resolve, reject) => {
    const done = () => setTimeout(() => resolve(performance.now() - since()));
    if (since() && holds(selector, expected)) return done();
    const observer = new MutationObserver(() => {
      if (!since() || !holds(selector, expected)) return;
      observer.disconnect();
      clearTimeout(timer);
      done();
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error(`"${expected}" never showed in ${selector}`));
    }, 120_000);
    return observer;
  };
  globalThis.__road = {
    arm(selector, expected, type = "keydown") {
      if (!document.querySelector(selector)) throw new Error("nothing matches " + selector);
      let at = 0;
      const seen = (event) => {
        at = event.timeStamp;
        window.removeEventListener(type, seen, true);
      };
      window.addEventListener(type, seen, true);
      this.result = new Promise((resolve, reject) => drawn(selector, expected, () => at, resolve, reject));
      this.result.catch(() => {});
    },
    written(selector, expected, write) {
      return new Promise((resolve, reject) => {
        const at = performance.now();
        write();
        drawn(selector, expected, () => at, resolve, reject);
      });
    },
  };
}

// For a navigation, as `context.addInitScript(watchShown, [selector, expected])`: each frame of the
// context notes in `__roadShownAt`, as a wall-clock time, the task after the mutation that first put
// `expected` into an element matching `selector`. Polling from outside the page would add its own
// interval (Playwright waits 20, 50, 100, 100 then 500 ms between its looks).
export function watchShown([selector, expected]) {
  const watch = (doc, win) => {
    // The editor draws spaces as no-break spaces.
    const holds = () => [...doc.querySelectorAll(selector)]
      .some((node) => node.textContent.replaceAll("\u00a0", " ").includes(expected));
    const observer = new win.MutationObserver(() => {
      if (!holds()) return;
      observer.disconnect();
      win.setTimeout(() => { win.__roadShownAt ??= win.performance.timeOrigin + win.performance.now(); });
    });
    // Attributes too: the editor may show its host, or name the file it shows, after drawing its lines.
    observer.observe(doc, { childList: true, subtree: true, characterData: true, attributes: true });
  };
  watch(document, window);
  if (window !== top) return;
  // A frame's first document (about:blank) hands its window on to the same-origin page then loaded
  // into it, and the init scripts do not run again for that page: the top document watches its
  // frames' pages itself, looking while a frame still shows its first document.
  const watched = new WeakSet();
  let looking = false;
  const look = () => {
    let waiting = false;
    for (const frame of document.querySelectorAll("iframe")) {
      const doc = frame.contentDocument;
      if (!doc || watched.has(doc)) continue;
      if (doc.URL === "about:blank") {
        waiting = true;
      } else {
        watched.add(doc);
        watch(doc, frame.contentWindow);
      }
    }
    looking = waiting;
    if (waiting) setTimeout(look, 1);
  };
  new MutationObserver(() => { if (!looking) look(); }).observe(document, { childList: true, subtree: true });
}
