// The IDE page's editor across a reload of its window and a reload from disk, in headless Debian
// chromium, one scenario per run (see ide_support.mjs):   node editor_restore_page.mjs <scenario> <config json>
// Each tab comes back with its cursor, selection and scroll, and the keys typed meanwhile land there;
// Go to File pressed while the page loads opens, the restored file taking none of the keys after it;
// Reload from disk in the conflict bar can be taken back with Undo, to a text that is told as edited
// from the older disk text.
import { readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, config, abs } = session;

const tab = (rel, on = page) => ide(on).locator(`.tab[data-path="${abs(rel)}"]`);

// Where the editor of `rel` stands: its cursor, selection, the lines it shows and whether it has the keyboard.
async function where(rel, on = page) {
  const frame = session.ideFrame(on);
  if (!frame) return null;
  return frame.evaluate((path) => {
    const editor = globalThis.monaco && globalThis.monaco.editor.getEditors()
      .find((one) => one.getModel() && one.getModel().uri.path === path && one.getDomNode().closest(".editor-host"));
    if (!editor) return null;
    const position = editor.getPosition();
    const selection = editor.getSelection();
    const [shown] = editor.getVisibleRanges();
    return { line: position.lineNumber, column: position.column,
             selection: [selection.startLineNumber, selection.startColumn, selection.endLineNumber, selection.endColumn],
             shows: shown ? [shown.startLineNumber, shown.endLineNumber] : null, keyboard: editor.hasTextFocus() };
  }, abs(rel));
}

// The cursor (or a selection to `end`) put in `rel`, in front, in the middle of the view, as the person leaves it.
function placeCaret(rel, [line, column], end = null, on = page) {
  return session.ideFrame(on).evaluate(({ path, line, column, end }) => {
    const editor = globalThis.monaco.editor.getEditors().find((one) => one.getModel() && one.getModel().uri.path === path);
    editor.setSelection({ startLineNumber: line, startColumn: column, endLineNumber: end ? end[0] : line,
                          endColumn: end ? end[1] : column });
    editor.revealLineInCenter(line);
    editor.focus();
  }, { path: abs(rel), line, column, end });
}

async function open(rel, on = page) {
  await session.openInTree(rel, on);
  await session.waitOpened(rel, on);
}

// Where `rel` stands once its editor shows `line`, or as it stands after a while.
function settled(rel, line, on = page) {
  return until(async () => { const at = await where(rel, on); return at && at.shows && at.shows[0] <= line && line <= at.shows[1] && at; },
               rel + " showing line " + line, 10_000).catch(() => where(rel, on));
}

// Every key that reaches a document of the page, in order, written down before the page's own
// scripts see it (an init script runs first in each document): a key pressed while the browser has
// no document to give it to reaches none.
function recordKeysReached() {
  addEventListener("keydown", (event) => {
    if (!event.isTrusted || ["Control", "Shift", "Alt", "Meta"].includes(event.key)) return;
    const name = (event.ctrlKey ? "Ctrl+" : "") + event.key;
    try {
      const reached = JSON.parse(sessionStorage.getItem("zov-test-keys") || "[]");
      reached.push([name, location.pathname.split("/").pop(), document.readyState]);
      sessionStorage.setItem("zov-test-keys", JSON.stringify(reached));
    } catch {
      // Before the test asks for it.
    }
  }, true);
}

// The file tabs of the window's strip, by file name, in order.
const tabOrder = (on = page) => session.ideFrame(on).evaluate(() =>
  [...document.querySelectorAll(".tabs .tab[data-path]")].map((node) => node.dataset.path.split("/").pop()));

const scenarios = {
  // The cursor at a place far down a file, a selection in a tab behind it: after a reload each is
  // where it was, the keyboard in the file in front; keys typed then, and keys typed all through a
  // reload at a person's pace, go in at the cursor.
  async caret_after_reload() {
    const [front, behind] = Object.keys(config.files);
    await page.addInitScript(recordKeysReached);
    await openApp();
    await open(behind);
    await placeCaret(behind, config.behind.from, config.behind.to);
    await open(front);
    await placeCaret(front, config.front);
    seen.before = await where(front);
    await page.reload();
    await session.waitOpened(front);
    seen.after = await settled(front, config.front[0]);
    await until(async () => (await where(front)).keyboard, "the keyboard in the restored file", 10_000).catch(() => {});
    await page.keyboard.type(config.typed);
    seen.typedAfter = await until(async () => { const text = await session.modelText(front); return text.includes(config.typed) && text; },
                                  "the keys typed after the reload", 10_000).catch(() => session.modelText(front));
    // Typed through a reload (with `headed`, Ctrl+R and the keys pressed on the X keyboard), one key
    // every 40 ms, until well after the page is back.
    await session.ideFrame().evaluate(() => {
      window.beforeTheReload = true;
      sessionStorage.setItem("zov-test-keys", "[]");
    });
    const back = async () => {
      const frame = session.ideFrame();
      return Boolean(frame) && await frame.evaluate(() => !window.beforeTheReload).catch(() => false) &&
             Boolean((await where(front).catch(() => null))?.keyboard);
    };
    const reloading = config.headed ? Promise.resolve(session.pressKeys("ctrl+r")) : page.reload();
    let typedThrough = "";
    const letters = "abcdefghijklmnopqrstuvwxyz";
    let after = 0;
    for (let i = 0; after < 15 && i < 2000; i++) {
      const letter = letters[i % letters.length];
      if (config.headed) session.pressKeys(letter);
      else await page.keyboard.press(letter).catch(() => {});
      typedThrough += letter;
      await new Promise((resolve) => setTimeout(resolve, 40));
      if (after || await back()) after += 1;
    }
    await reloading;
    seen.typedThrough = typedThrough;
    seen.reachedThrough = await session.ideFrame().evaluate(() => JSON.parse(sessionStorage.getItem("zov-test-keys")));
    await until(async () => (await tab(front).getAttribute("data-kept")) === "true", "the typed text kept", 10_000).catch(() => {});
    seen.textThrough = await session.modelText(front);
    seen.afterThrough = await where(front);
    await tab(behind).click();
    await session.waitOpened(behind);
    seen.behind = await settled(behind, config.behind.from[0]);
    await shot("caret_after_reload");
  },

  // The window closed and the project opened in a new one: its tabs come in the order the closed
  // window had them (not the order they were last shown in), the one in front in front, each with
  // its cursor, selection and scroll, the keyboard in the file in front.
  async caret_in_a_new_window() {
    const [front, behind] = Object.keys(config.files);
    await openApp();
    await open(front);
    await open(behind);
    await placeCaret(behind, config.behind.from, config.behind.to);
    await tab(front).click();
    await session.waitOpened(front);
    await placeCaret(front, config.front);
    seen.orderBefore = await tabOrder();
    await page.close();
    const next = await session.newPage();
    await openApp(next);
    await session.waitOpened(front, next);
    seen.order = await tabOrder(next);
    seen.front = await settled(front, config.front[0], next);
    await tab(behind, next).click();
    await session.waitOpened(behind, next);
    seen.behind = await settled(behind, config.behind.from[0], next);
    await shot("caret_in_a_new_window", next);
  },
};


// Go to File pressed as a reload shows the page: with `hold` "frame" before the page's document is
// there (held back until then: the keys go to the shell around it, which says whether it took each
// from the browser), with "modules" before the page's modules have run (their bundle held back until
// then), with "project" once they have run but before the page knows its project (what tells it held
// back). Go to File opens, and what is typed then (`ahead`: before what is held back comes) goes into
// the file it opens, none into the file the reload brings back.
scenarios.go_to_file_while_the_page_loads = async () => {
  const [front, other] = Object.keys(config.files);
  const packets = await session.holdPackets({ fromWorker: (text) => text.includes("editor.state.ssot") || text.includes("editor_ssot") });
  packets.release();
  await openApp();
  await open(front);
  await placeCaret(front, config.front);
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  let asked;
  const frameAsked = new Promise((resolve) => { asked = resolve; });
  if (config.hold === "frame") {
    await page.addInitScript(() => {
      if (window !== window.top) return;
      window.keysSeen = [];
      window.addEventListener("keydown", (event) => { window.keysSeen.push(event); }, true);
      window.addEventListener("beforeprint", () => { window.printAsked = true; });
    });
    await page.route(/\/api\/app\/code_zov\/static\/index\.html$/, async (route) => {
      asked();
      await held;
      await route.continue();
    });
  } else if (config.hold === "modules") {
    await page.route(/\/bundle\/main\.mjs$/, async (route) => {
      await held;
      await route.continue();
    });
  } else {
    packets.hold();
    held.then(() => packets.release());
  }
  await page.reload({ waitUntil: "commit" });
  if (config.hold === "frame") {
    await frameAsked;
  } else {
    const loaded = config.hold === "modules" ? () => document.getElementById("ide") : () => document.getElementById("editor").dataset.state;
    await until(async () => {
      const frame = session.ideFrame();
      return frame && await frame.evaluate(loaded).catch(() => false);
    }, "the page loading, " + config.hold + " held back");
  }
  // With `headed`, pressed on the X keyboard, which the browser sees first (its Ctrl+P prints).
  const names = (text) => [...text].map((char) => (char === "." ? "period" : /[A-Z]/.test(char) ? "shift+" + char.toLowerCase() : char));
  const press = (key, name) => (config.headed ? session.pressKeys(name) : page.keyboard.press(key));
  const type = (text) => (config.headed ? session.pressKeys(...names(text)) : page.keyboard.type(text, { delay: 30 }));
  await press("Control+P", "ctrl+p");
  // With `ahead` all of it is pressed before what is held back comes, else the rest once Go to File shows.
  if (!config.ahead) {
    if (config.hold === "modules") letGo();
    await ide().getByRole("combobox", { name: "Go to file", exact: true }).waitFor({ timeout: WAIT });
  }
  await type(other);
  await press("Enter", "Return");
  await type(config.typed);
  if (config.hold === "frame") {
    seen.shellKeys = await page.evaluate(() => window.keysSeen.filter((event) => event.key !== "Control" && event.key !== "Shift")
      .map((event) => [event.ctrlKey ? "Ctrl+" + event.key.toLowerCase() : event.key, event.defaultPrevented]));
    seen.printAsked = await page.evaluate(() => Boolean(window.printAsked));
  }
  letGo();
  await until(() => session.ideFrame(), "the page's document");
  seen.opened = await until(async () => { const text = await session.modelText(other); return text && text.startsWith(config.typed) && text; },
                            other + " with what was typed", 10_000).catch(() => session.modelText(other));
  seen.front = await session.modelText(front);
  await tab(front).click();
  await session.waitOpened(front);
  seen.frontAt = await settled(front, config.front[0]);
  await shot("go_to_file_while_the_page_loads");
};

// Each round: unsaved text typed at the end of `rel`, the file written on disk by another program
// (`disk`), a save that meets the conflict bar, Reload from disk, then Ctrl+Z: the text brought back
// was edited from the disk text before the reload, so the bar is back and a save asks; Redo makes the
// reload again, Undo takes it back, and the window's reload restores that text with the bar; the
// person's Overwrite writes it.
scenarios.reload_from_disk_undo = async () => {
  await openApp();
  seen.rounds = [];
  const bar = ide().locator(".editor-bar[data-kind=conflict]");
  const barText = async () => ((await bar.isVisible()) ? bar.locator("span").first().innerText() : null);
  const barShown = (what) => until(barText, what, 10_000).catch(() => null);
  for (const { rel, typed, disk } of config.rounds) {
    await open(rel);
    const acks = await session.mirrorAcks();
    await session.typeAtEnd(typed);
    await session.mirrored(acks);
    const edited = await session.modelText(rel);
    writeFileSync(abs(rel), disk);
    await session.save();
    await bar.waitFor({ timeout: WAIT });
    const round = { rel, edited, barBefore: await barText() };
    await bar.getByRole("button", { name: "Reload from disk" }).click();
    round.reloaded = await until(async () => { const text = await session.modelText(rel); return text !== edited && text; },
                                 "the disk's text in " + rel);
    round.notice = await ide().locator(".editor-notice").innerText();
    await page.keyboard.press("Control+Z");
    round.undone = await until(async () => { const text = await session.modelText(rel); return text === edited && text; },
                               "the unsaved text back", 10_000).catch(() => session.modelText(rel));
    round.dirty = await session.tabDirty(rel);
    round.noticeAfter = await ide().locator(".editor-notice").innerText();
    round.barAfterUndo = await barShown("the conflict bar back after Undo");
    await shot("undone_" + rel.replace(/\W/g, "_"));
    await session.save();
    round.saveSaid = await until(async () => (await bar.isVisible()) && await bar.locator(".editor-bar-said").innerText().catch(() => null),
                                 "what the bar says to the save", 10_000).catch(() => null);
    round.diskAfterSave = readFileSync(abs(rel), "utf8");
    await page.keyboard.press("Control+Y");
    round.redone = await until(async () => { const text = await session.modelText(rel); return text === disk && text; },
                               "the reload made again", 10_000).catch(() => session.modelText(rel));
    round.barAfterRedo = await until(async () => !(await bar.isVisible()), "the bar gone after Redo", 10_000).catch(() => false);
    round.dirtyAfterRedo = await session.tabDirty(rel);
    await page.keyboard.press("Control+Z");
    round.barAfterUndoAgain = await barShown("the conflict bar back after Undo again");
    await until(async () => (await tab(rel).getAttribute("data-kept")) === "true", "the text kept", 10_000).catch(() => {});
    await page.reload();
    await session.waitOpened(rel);
    round.restored = await until(async () => { const text = await session.modelText(rel); return text === edited && text; },
                                 "the unsaved text restored", 10_000).catch(() => session.modelText(rel));
    round.barRestored = await barShown("the conflict bar with the restored text");
    await bar.getByRole("button", { name: "Overwrite" }).click();
    round.overwritten = await until(() => readFileSync(abs(rel), "utf8") === edited && edited, rel + " overwritten", 10_000)
      .catch(() => readFileSync(abs(rel), "utf8"));
    seen.rounds.push(round);
  }
};

await session.run(scenarios);
