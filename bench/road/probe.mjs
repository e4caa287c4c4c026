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
