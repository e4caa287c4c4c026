// Two windows of the code app's page on one project, in headless Debian chromium, one scenario per run
// (see ide_support.mjs):   node window_sync_page.mjs <scenario> <config json>
// What one window saves or discards reaches the other, whatever it did before (the file behind another
// tab, a reload of its own, a server or a worker restart). The test stops and starts the server and
// kills the worker when a scenario asks ("stop", "start", "kill").
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, unlinkSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, openInTree, waitOpened, typeAtEnd, mirrored,
        mirrorAcks, tabDirty, save } = session;

// What the page reaches for within a second of the save's answer.
const PROMPT = 1000;

const tab = (rel, on = page) => ide(on).locator(`.tab[data-path="${abs(rel)}"]`);

// A file's text as the window's editor holds it, shown or behind another tab (null: not read).
function modelText(on, rel) {
  return ideFrame(on).evaluate((path) => {
    const model = globalThis.monaco && globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path));
    return model ? model.getValue() : null;
  }, abs(rel));
}

async function online(on = page) {
  await ide(on).locator("#ide[data-connection=online]").waitFor({ timeout: 3 * WAIT });
}

async function appState(state, on = page) {
  await on.locator(`#app-root[data-app-state=${state}]`).waitFor({ timeout: 3 * WAIT });
}

async function showView(title, on = page) {
  const tab = ide(on).getByRole("tab", { name: title, exact: true });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

async function answerDialog(title, button, on = page) {
  const dialog = ide(on).getByRole("dialog", { name: title });
  await dialog.waitFor({ timeout: WAIT });
  await dialog.getByRole("button", { name: button, exact: true }).click();
}

// What a window shows of its project: the header, the file tabs, the run tabs and the sidebar's windows.
async function screenOf(on) {
  return { header: await ide(on).locator("#project-name").innerText(),
           tabs: await ide(on).locator(".tab[data-path]").evaluateAll((nodes) => nodes.map((node) => node.dataset.path)),
           runs: await ide(on).locator("#terminal .run-tab").evaluateAll((nodes) => nodes.map((node) => node.dataset.profile)),
           windows: await ide(on).locator(".sidebar-tab").count() };
}

// The window's editor holds the file read from the worker (a tab another window opened is read once shown).
async function holds(rel, on) {
  await until(async () => (await modelText(on, rel)) !== null, `${rel} read in the window`);
}

// Window A saves what it typed: with Ctrl+S, or, with `overwrite`, with Overwrite after the file changed on
// disk under its edits (sed -i).
async function saveInA(text, overwrite = false) {
  // A window behind the other is slow to take clicks and keys.
  await page.bringToFront();
  await tab("src/a.txt").click();
  await waitOpened("src/a.txt");
  await typeAtEnd(text);
  if (overwrite) {
    execFileSync("sed", ["-i", "1s/^/X/", abs("src/a.txt")]);
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: WAIT });
    await bar.getByRole("button", { name: "Overwrite" }).click();
  } else {
    await save();
  }
  await saved(text);
  return readFileSync(abs("src/a.txt"), "utf8");
}

// A's save of what it typed last is on disk, its tab clean (its notice may already tell of B's edits).
async function saved(text) {
  await until(async () => readFileSync(abs("src/a.txt"), "utf8").endsWith(text) && (await tabDirty("src/a.txt")) === "false",
              "A's save");
}

// How long window B took to show `reached()` after A's save, or null when it did not within a second.
async function reachedWithin(reached, within = PROMPT) {
  const started = Date.now();
  try {
    await until(reached, "window B", within);
    return Date.now() - started;
  } catch {
    return null;
  }
}

// Both windows on src/a.txt; B, if asked, shows src/b.txt in front, reloads, or sees the server or the
// worker restart.
async function bothOnTheFile({ behind = false, reload = false, restart = null } = {}) {
  await openApp();
  await openInTree("src/a.txt");
  await waitOpened("src/a.txt");
  const other = await session.newPage();
  await openApp(other);
  await openInTree("src/a.txt", other);
  await waitOpened("src/a.txt", other);
  if (behind) {
    await openInTree("src/b.txt", other);
    await waitOpened("src/b.txt", other);
  }
  if (reload) {
    await other.reload();
    await ide(other).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened(behind ? "src/b.txt" : "src/a.txt", other);
  }
  if (restart) {
    session.away(true);
    if (restart === "server") {
      await session.ask("stop");
      await appState("offline");
      await session.ask("start");
    } else {
      await session.ask("kill");
    }
    for (const on of [page, other]) {
      await appState("ready", on);
      await online(on);
    }
    session.away(false);
  }
  await holds("src/a.txt", other);
  return other;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const FILES_A = "one\ntwo\n";

// `text` typed at the end of src/a.txt in the window, and taken in by the worker as its draft.
async function typedAndMirrored(text, on) {
  await on.bringToFront();
  const acks = await mirrorAcks(on);
  await typeAtEnd(text, on);
  await mirrored(acks, on);
}

// The window reloaded, its editor ready and src/a.txt read again.
async function reloaded(on) {
  await on.reload();
  await ide(on).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
  await holds("src/a.txt", on);
}

// How many drafts the window's Review lists, once its list is read again: `expected` when it comes to
// that within a few seconds.
async function reviewCount(on, expected) {
  await showView("Review", on);
  const review = ide(on).locator("#review");
  const count = async () => Number(await review.getAttribute("data-count"));
  await until(async () => {
    await review.getByRole("button", { name: "Refresh" }).click();
    await pause(300);
    return (await count()) === expected;
  }, "Review's list", 5000).catch(() => {});
  const listed = await count();
  await showView("Explorer", on);
  return listed;
}

const scenarios = {
  // A saves twice, a moment apart (the first time with Overwrite when asked); B, without edits of its
  // own, holds each saved text within a second of the save, in front or behind another tab.
  // config: behind, reload, restart ("server", "worker"), overwrite.
  async saves_reach_other_window() {
    const other = await bothOnTheFile(config);
    const takes = (disk) => async () => (await modelText(other, "src/a.txt")) === disk &&
                                        (await tabDirty("src/a.txt", other)) === "false";
    seen.saves = [];
    for (const [text, overwrite] of [["mine\n", config.overwrite], ["again\n", false]]) {
      const disk = await saveInA(text, overwrite);
      seen.saves.push({ disk, ms: await reachedWithin(takes(disk)), other: await modelText(other, "src/a.txt"),
                        otherDirty: await tabDirty("src/a.txt", other) });
    }
    await shot("saved_in_a");
    await session.shotSizesAndThemes("reached_b", other);
  },

  // B types after A's first save (or, with `overwrite`, after the file changed on disk under A's
  // edits); A's next save, a moment later, shows B the conflict within a second, and B keeps its text.
  async save_shows_conflict_in_edited_window() {
    const other = await bothOnTheFile();
    const typeInB = async () => {
      await other.bringToFront();
      await typeAtEnd("theirs\n", other);
      await ide(other).locator(`.tab[data-path="${abs("src/a.txt")}"][data-dirty="true"]`).waitFor({ timeout: WAIT });
    };
    const bar = ide(other).locator(".editor-bar[data-kind=conflict]");
    if (config.overwrite) {
      await page.bringToFront();
      await tab("src/a.txt").click();
      await typeAtEnd("mine\n");
      execFileSync("sed", ["-i", "1s/^/X/", abs("src/a.txt")]);
      const conflict = ide().locator(".editor-bar[data-kind=conflict]");
      await conflict.waitFor({ timeout: WAIT });
      await until(async () => (await modelText(other, "src/a.txt")).startsWith("X"), "B to follow the change on disk");
      await typeInB();
      await conflict.getByRole("button", { name: "Overwrite" }).click();
      await saved("mine\n");
    } else {
      const disk = await saveInA("mine\n");
      await reachedWithin(async () => (await modelText(other, "src/a.txt")) === disk);
      await typeInB();
      await saveInA("again\n");
    }
    seen.disk = readFileSync(abs("src/a.txt"), "utf8");
    seen.ms = await reachedWithin(async () => (await bar.count()) > 0);
    seen.bar = await ide(other).locator(".editor-bar").innerText();
    seen.other = await modelText(other, "src/a.txt");
    seen.otherDirty = await tabDirty("src/a.txt", other);
    await session.shotSizesAndThemes("conflict_in_b", other);
  },

  // A types into src/a.txt (and, unless `single`, src/b.txt) and saves the drafts from its Review (the
  // entry's Save, or Save All): B, which read src/a.txt and shows src/b.txt in front of it, holds the
  // saved text within a second, its tab clean, and after its reload.
  async review_save_reaches_other_window() {
    const other = await bothOnTheFile({ behind: true });
    await page.bringToFront();
    const typed = config.single ? ["src/a.txt"] : ["src/a.txt", "src/b.txt"];
    for (const rel of typed) {
      await openInTree(rel);
      await waitOpened(rel);
      const acks = await mirrorAcks();
      await typeAtEnd("from review\n");
      await mirrored(acks);
    }
    await showView("Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === typed.length, "the drafts in Review");
    if (config.single) {
      await review.getByRole("listitem", { name: "src/a.txt" }).getByRole("button", { name: "Save", exact: true }).click();
    } else {
      await review.getByRole("button", { name: "Save All" }).click();
    }
    seen.message = await until(async () => (await review.locator(".review-message").innerText()) || false, "Review's message");
    const disk = readFileSync(abs("src/a.txt"), "utf8");
    seen.disk = disk;
    seen.ms = await reachedWithin(async () => (await modelText(other, "src/a.txt")) === disk &&
                                              (await tabDirty("src/a.txt", other)) === "false");
    seen.other = await modelText(other, "src/a.txt");
    seen.otherLabel = await tab("src/a.txt", other).locator(".tab-label").innerText();
    seen.mine = { text: await modelText(page, "src/a.txt"), dirty: await tabDirty("src/a.txt") };
    await shot("saved_from_review_in_a");
    await session.shotSizesAndThemes("review_save_reached_b", other);
    await other.reload();
    await ide(other).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await tab("src/a.txt", other).click();
    await waitOpened("src/a.txt", other);
    seen.reloaded = await until(async () => (await modelText(other, "src/a.txt")) === disk && disk,
                                async () => "B's text after its reload: " + JSON.stringify(await modelText(other, "src/a.txt")));
  },

  // Both windows type into src/a.txt and src/b.txt (each leaves one of them behind the other); A's Review
  // throws the drafts away (all, or with `single` the one of src/a.txt): every tab of those files in
  // both windows shows the disk's text without a mark, a save writes nothing, and a reload brings
  // nothing typed back. The other file keeps its edits.
  async discard_reaches_every_window() {
    await openApp();
    const other = await session.newPage();
    await openApp(other);
    const files = ["src/a.txt", "src/b.txt"];
    const disk = Object.fromEntries(files.map((rel) => [rel, readFileSync(abs(rel), "utf8")]));
    for (const [on, order] of [[page, files], [other, [...files].reverse()]]) {
      await on.bringToFront();
      for (const rel of order) {
        await openInTree(rel, on);
        await waitOpened(rel, on);
        const acks = await mirrorAcks(on);
        await typeAtEnd(`typed in ${on === page ? "A" : "B"}\n`, on);
        await mirrored(acks, on);
      }
    }
    await page.bringToFront();
    await showView("Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === 2, "two drafts in Review");
    if (config.single) {
      await review.getByRole("listitem", { name: "src/a.txt" }).getByRole("button", { name: "Discard", exact: true }).click();
    } else {
      await review.getByRole("button", { name: "Discard All" }).click();
    }
    await answerDialog("Discard Drafts", "Discard");
    const discarded = config.single ? ["src/a.txt"] : files;
    seen.message = await until(async () => (await review.locator(".review-message").innerText()) || false, "Review's message");
    await until(async () => Number(await review.getAttribute("data-count")) === files.length - discarded.length,
                "the drafts to go from Review");
    // What each window shows of each file.
    const tabs = async () => {
      const shown = {};
      for (const [name, on] of [["A", page], ["B", other]]) {
        for (const rel of files) {
          const node = tab(rel, on);
          shown[name + " " + rel] = { text: await modelText(on, rel), dirty: await node.getAttribute("data-dirty"),
                                      label: await node.locator(".tab-label").innerText(),
                                      draft: await node.locator(".tab-draft").innerText() };
        }
      }
      return shown;
    };
    const back = (shown) => discarded.every((rel) => ["A", "B"].every((name) => {
      const one = shown[name + " " + rel];
      return one.text === disk[rel] && one.dirty === "false" && !one.label.startsWith("●") && one.draft === "";
    }));
    seen.tabs = await until(async () => { const shown = await tabs(); return back(shown) && shown; },
                            async () => "every tab of the discarded files back to the disk: " + JSON.stringify(await tabs()));
    seen.status = {};
    for (const [name, on] of [["A", page], ["B", other]]) {
      seen.status[name] = await ide(on).locator('#status-bar [data-part="file"]').innerText();
    }
    seen.empty = await review.locator(".review-empty").isVisible();
    await shot("discarded_in_a");
    await session.shotSizesAndThemes("discarded_in_b", other);
    // A save of a discarded file in either window writes no typed text.
    for (const on of [page, other]) {
      await on.bringToFront();
      for (const rel of discarded) {
        await tab(rel, on).click();
        await waitOpened(rel, on);
        await ide(on).locator(".editor-host .view-lines").click();
        await save(on);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
    seen.disk = Object.fromEntries(files.map((rel) => [rel, readFileSync(abs(rel), "utf8")]));
    seen.diskBefore = disk;
    seen.reloaded = {};
    for (const [name, on] of [["A", page], ["B", other]]) {
      await on.reload();
      await ide(on).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
      for (const rel of discarded) {
        await tab(rel, on).click();
        await waitOpened(rel, on);
        seen.reloaded[name + " " + rel] = { text: await modelText(on, rel), dirty: await tabDirty(rel, on) };
      }
    }
  },

  // Both windows type into src/a.txt while connected, A first: A's text stays in A with a bar that keeps
  // both, at once, after B's reload and after its own; then A compares and chooses (config.choice "take"
  // or "keep").
  async both_type_while_connected() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    other.on("dialog", (dialog) => dialog.accept());
    await typedAndMirrored("AX-typed ", page);
    await typedAndMirrored("BX-typed ", other);
    const bar = (on = page) => ide(on).locator(".editor-bar[data-kind=conflict]");
    const shown = async (on = page) => ({ text: await modelText(on, "src/a.txt"), dirty: await tabDirty("src/a.txt", on),
                                          bar: (await bar(on).count()) ? await bar(on).innerText() : "" });
    const barShown = (on = page) => until(async () => (await bar(on).count()) > 0, "the bar in " + (on === page ? "A" : "B"),
                                          5000).catch(() => null);
    await barShown();
    seen.atOnce = { A: await shown(), B: await shown(other) };
    seen.actions = (await bar().count()) ? await bar().getByRole("button").allInnerTexts() : [];
    await session.shotSizesAndThemes("both_typed_connected");
    await reloaded(other);
    await pause(1000);
    seen.afterReloadOfB = { A: await shown(), B: await shown(other) };
    await reloaded(page);
    await barShown();
    await pause(1000);
    seen.afterReloadOfA = { A: await shown(), B: await shown(other) };
    if (!(await bar().count())) return;
    await bar().getByRole("button", { name: "Compare" }).click();
    const sides = ide().locator(".editor-diff-host");
    seen.compared = await until(async () => {
      const text = (await sides.innerText()).replace(/\u00a0/g, " ");
      return text.includes("AX-typed") && text.includes("BX-typed") && text;
    }, "both texts side by side").catch(() => null);
    await tab("src/a.txt").click();
    await bar().getByRole("button", { name: config.choice === "take" ? "Take the other" : "Keep mine" }).click();
    if (config.choice === "keep") await barShown(other);
    await pause(1500);
    seen.chosen = { A: await shown(), B: await shown(other) };
    seen.disk = readFileSync(abs("src/a.txt"), "utf8");
  },

  // Both windows type into src/a.txt, B last (its text the draft): each says that another window holds
  // a text of it, at once, after B's reload and after A's, and A's Review says two windows hold texts
  // of it; A takes B's text, and neither says so any more.
  async both_told_across_reloads() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    other.on("dialog", (dialog) => dialog.accept());
    await typedAndMirrored("AX-typed ", page);
    await typedAndMirrored("BX-typed ", other);
    const bar = (on = page) => ide(on).locator(".editor-bar[data-kind=conflict]:not([hidden]) > span").first();
    const barText = async (on) => ((await bar(on).count()) ? await bar(on).innerText() : "");
    const told = async () => {
      for (const on of [page, other]) await until(async () => (await barText(on)) !== "", "the bar", 5000).catch(() => {});
      return { A: await barText(page), B: await barText(other) };
    };
    seen.atOnce = await told();
    await reloaded(other);
    seen.afterReloadOfB = await told();
    seen.textOfB = await modelText(other, "src/a.txt");
    await session.shotSizesAndThemes("both_told_after_reload", other);
    await reloaded(page);
    seen.afterReloadOfA = await told();
    await showView("Review");
    const review = ide().locator("#review");
    await review.getByRole("button", { name: "Refresh" }).click();
    const note = review.locator(".review-both");
    await note.waitFor({ timeout: 5000 }).catch(() => {});
    seen.review = { count: Number(await review.getAttribute("data-count")), note: (await note.count()) ? await note.innerText() : "" };
    await session.shotSizesAndThemes("review_two_windows_hold_texts");
    await showView("Explorer");
    await ide().locator(".editor-bar[data-kind=conflict]").getByRole("button", { name: "Take the other" }).click();
    await until(async () => (await barText(other)) === "", "B's bar to go", 5000).catch(() => {});
    await pause(1000);
    seen.chosen = { A: await barText(page), B: await barText(other), textOfA: await modelText(page, "src/a.txt"),
                    textOfB: await modelText(other, "src/a.txt"), note: await note.count() };
  },

  // A types into src/a.txt, B types, then A again (A's text the draft): both windows say both texts are
  // kept. config.taker ("A" or "B") takes the other's text; the other window is told at once (its bar
  // goes), and if it still offers "Take the other" it is pressed there too. What both windows hold,
  // then after a reload of each, is the text the taker took.
  async take_the_other_reaches_both() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    other.on("dialog", (dialog) => dialog.accept());
    await typedAndMirrored("AX-typed ", page);
    await typedAndMirrored("BX-typed ", other);
    const bar = (on) => ide(on).locator(".editor-bar[data-kind=conflict]:not([hidden])");
    const barText = async (on) => ((await bar(on).count()) ? await bar(on).locator("> span").first().innerText() : "");
    for (const on of [page, other]) await until(async () => (await barText(on)) !== "", "both bars");
    await typedAndMirrored("AY-typed ", page);
    const [taker, told] = config.taker === "A" ? [page, other] : [other, page];
    await taker.bringToFront();
    await tab("src/a.txt", taker).click();
    await bar(taker).getByRole("button", { name: "Take the other" }).click();
    await until(async () => (await barText(taker)) === "", "the taker's bar to go");
    // At once, but a loaded machine may take a while to tell it: a bar that stays is what is wrong.
    seen.told = await until(async () => (await barText(told)) === "" && "gone", "the other window's bar to go")
      .catch(async () => barText(told));
    seen.notice = await ide(told).locator(".editor-notice").innerText();
    if (seen.told !== "gone") {
      await told.bringToFront();
      await bar(told).getByRole("button", { name: "Take the other" }).click();
    }
    await pause(1500);
    const texts = async () => ({ A: await modelText(page, "src/a.txt"), B: await modelText(other, "src/a.txt") });
    seen.chosen = await texts();
    await reloaded(page);
    await reloaded(other);
    await pause(1000);
    seen.reloaded = await texts();
    seen.bars = { A: await barText(page), B: await barText(other) };
  },

  // Both windows type into src/a.txt (B last, its text the draft); A then types a key every 60 ms at
  // the end of its text through a server stop and start. Every key is in A's text where it was typed,
  // in order, and neither window opened a tab by itself.
  async typing_across_a_restart_beside_another_text() {
    const other = await bothOnTheFile();
    await typedAndMirrored("A-own ", page);
    await typedAndMirrored("B-own ", other);
    const bar = ide().locator(".editor-bar[data-kind=conflict]:not([hidden])");
    await bar.waitFor({ timeout: WAIT });
    await page.bringToFront();
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    const keys = Array.from({ length: 90 }, (_, i) => `${i},`).join("");
    const typing = page.keyboard.type(keys, { delay: 60 });
    await pause(1000);
    session.away(true);
    await session.ask("stop");
    await session.ask("start");
    await typing;
    for (const on of [page, other]) await online(on);
    session.away(false);
    seen.expected = FILES_A + "A-own " + keys;
    seen.text = await until(async () => (await modelText(page, "src/a.txt")) === seen.expected && seen.expected,
                            "every key in A's text", 10_000).catch(() => modelText(page, "src/a.txt"));
    await pause(1000);
    seen.textLater = await modelText(page, "src/a.txt");
    seen.cursor = await ideFrame().evaluate(() => {
      const editor = globalThis.monaco.editor.getEditors().find((each) => each.hasTextFocus() || each.getModel());
      const at = editor.getPosition();
      return { line: at.lineNumber, column: at.column };
    });
    seen.tabs = { A: await ide().locator(".tab").evaluateAll((nodes) => nodes.map((node) => node.dataset.key)),
                  B: await ide(other).locator(".tab").evaluateAll((nodes) => nodes.map((node) => node.dataset.key)) };
    seen.textOfB = await modelText(other, "src/a.txt");
    seen.bar = (await bar.count()) ? await bar.locator("> span").first().innerText() : "";
  },

  // Both windows type into src/a.txt (B last, its text the draft), then the server restarts twice: each
  // window still says both texts are kept and offers to take the other, also after a reload of B (the
  // draft's window) and then of A, and B's Review says two windows hold texts of it.
  async both_kept_across_restarts() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    other.on("dialog", (dialog) => dialog.accept());
    await typedAndMirrored("AX-typed ", page);
    await typedAndMirrored("BX-typed ", other);
    const bar = (on) => ide(on).locator(".editor-bar[data-kind=conflict]:not([hidden])");
    const offers = async (on) => (await bar(on).getByRole("button", { name: "Take the other" }).count()) > 0;
    const told = async () => {
      for (const on of [page, other]) await until(() => offers(on), "the bar", 5000).catch(() => {});
      return { A: await offers(page), B: await offers(other) };
    };
    seen.before = await told();
    // The server restarted, the worker killed (B typing more after it), the server restarted again.
    for (const [round, how] of ["server", "worker", "server"].entries()) {
      session.away(true);
      if (how === "server") {
        await session.ask("stop");
        for (const on of [page, other]) await ide(on).locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
        await session.ask("start");
      } else {
        await session.ask("kill");
      }
      for (const on of [page, other]) await online(on);
      session.away(false);
      await pause(1000);
      if (how === "worker") await typedAndMirrored("BY-typed ", other);
      seen["afterRestart" + round] = await told();
    }
    // B's Compare shows A's text beside its own.
    await other.bringToFront();
    await bar(other).getByRole("button", { name: "Compare" }).click();
    seen.comparedInB = await until(async () => {
      const text = (await ide(other).locator(".editor-diff-host").innerText()).replace(/\u00a0/g, " ");
      return text.includes("AX-typed") && text.includes("BY-typed");
    }, "both texts side by side in B", 5000).catch(() => false);
    await reloaded(other);
    seen.afterReloadOfB = await told();
    seen.reviewOfB = await until(async () => {
      await showView("Review", other);
      await ide(other).locator("#review").getByRole("button", { name: "Refresh" }).click();
      await pause(300);
      return (await ide(other).locator("#review .review-both").count()) > 0;
    }, "B's Review to say two windows hold texts", 5000).catch(() => false);
    await showView("Explorer", other);
    await reloaded(page);
    seen.afterReloadOfA = await told();
    seen.texts = { A: await modelText(page, "src/a.txt"), B: await modelText(other, "src/a.txt") };
  },

  // Both windows type into src/a.txt (B last, its text the draft); A's Review saves nothing of it while
  // both texts are kept, and says why; once A takes B's text, Review's Save writes it.
  async review_save_while_two_texts() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    await typedAndMirrored("AX-typed ", page);
    await typedAndMirrored("BX-typed ", other);
    const bar = (on) => ide(on).locator(".editor-bar[data-kind=conflict]:not([hidden])");
    for (const on of [page, other]) await bar(on).waitFor({ timeout: WAIT });
    await page.bringToFront();
    await showView("Review");
    const review = ide().locator("#review");
    const entry = review.locator('.review-entry[data-rel="src/a.txt"]');
    await until(async () => {
      await review.getByRole("button", { name: "Refresh" }).click();
      await pause(300);
      return (await entry.locator(".review-both").count()) > 0;
    }, "Review to say two windows hold texts");
    await entry.getByRole("button", { name: "Save" }).click();
    const refusal = entry.locator(".review-refusal");
    seen.refusal = await until(async () => (await refusal.count()) && await refusal.innerText(), "the refusal", 5000)
      .catch(() => "");
    seen.message = await review.locator(".review-message").innerText();
    seen.diskWhileTwo = readFileSync(abs("src/a.txt"), "utf8");
    seen.texts = { A: await modelText(page, "src/a.txt"), B: await modelText(other, "src/a.txt") };
    await showView("Explorer");
    await bar(page).getByRole("button", { name: "Take the other" }).click();
    await until(async () => (await bar(page).count()) === 0 && (await bar(other).count()) === 0, "both bars to go");
    await showView("Review");
    await until(async () => {
      await review.getByRole("button", { name: "Refresh" }).click();
      await pause(300);
      return (await entry.count()) && (await entry.locator(".review-both").count()) === 0;
    }, "Review to list one text");
    await entry.getByRole("button", { name: "Save" }).click();
    seen.diskAfterTake = await until(() => {
      const disk = readFileSync(abs("src/a.txt"), "utf8");
      return disk !== FILES_A && disk;
    }, "the save", 10_000).catch(() => readFileSync(abs("src/a.txt"), "utf8"));
  },

  // A second window types into src/a.txt and is closed (as Ctrl+W closes it) a moment after its last
  // key; the first window, reloaded, holds every key typed there.
  async closed_right_after_a_key() {
    await openApp();
    const other = await session.newPage();
    await openApp(other);
    await openInTree("src/a.txt", other);
    await waitOpened("src/a.txt", other);
    await typedAndMirrored("mirrored ", other);
    await typeAtEnd("then typed", other);
    await pause(config.after);
    await other.close();
    await reloaded(page);
    seen.text = await until(async () => {
      const text = await modelText(page, "src/a.txt");
      return text && text.endsWith("typed") && text;
    }, "the text typed in the closed window", 5000).catch(() => modelText(page, "src/a.txt"));
  },

  // src/b.txt, open and not edited, is deleted on disk: its tab says its text stays, and after a reload
  // of the window the tab is there with the text, saying again that the file was deleted.
  async deleted_file_s_text_outlives_a_reload() {
    await openApp();
    await openInTree("src/b.txt");
    await waitOpened("src/b.txt");
    unlinkSync(abs("src/b.txt"));
    const bar = ide().locator(".editor-bar[data-kind=conflict]:not([hidden]) > span").first();
    await until(async () => (await bar.count()) && (await bar.innerText()).includes("was deleted"), "the tab to say so");
    seen.bar = await bar.innerText();
    await ide().locator(`.tab[data-path="${abs("src/b.txt")}"][data-kept="true"]`).waitFor({ timeout: WAIT });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.text = await until(() => modelText(page, "src/b.txt"), "the deleted file's text after the reload", 10_000)
      .catch(() => null);
    await tab("src/b.txt").click().catch(() => {});
    seen.barAfter = await until(async () => (await bar.count()) && await bar.innerText(), "the bar after the reload", 10_000)
      .catch(() => "");
    seen.exists = existsSync(abs("src/b.txt"));
  },

  // src/a.txt changes on disk under its clean tab (which takes the new text), is edited, changes on
  // disk again (the bar asks), then goes back on disk to the text the edits were made on: the bar goes.
  async disk_back_ends_the_conflict() {
    await openApp();
    await openInTree("src/a.txt");
    await waitOpened("src/a.txt");
    writeFileSync(abs("src/a.txt"), "reloaded\n");
    await until(async () => (await modelText(page, "src/a.txt")) === "reloaded\n", "the tab to take the disk's text");
    await typedAndMirrored("mine ", page);
    writeFileSync(abs("src/a.txt"), "moved\n");
    const bar = ide().locator(".editor-bar[data-kind=conflict]:not([hidden])");
    await bar.waitFor({ timeout: WAIT });
    seen.bar = await bar.locator("> span").first().innerText();
    writeFileSync(abs("src/a.txt"), "reloaded\n");
    seen.gone = await until(async () => (await bar.count()) === 0 && "gone", "the bar to go", 10_000).catch(() => "stays");
    seen.text = await modelText(page, "src/a.txt");
    seen.dirty = await tabDirty("src/a.txt");
  },

  // A types into src/a.txt; B types and saves it: A's text stays, in conflict with the disk, and is a
  // draft (Review lists it) that A's reload brings back with its bar; Reload from disk ends it.
  async reload_after_a_save_elsewhere() {
    page.on("dialog", (dialog) => dialog.accept());
    const other = await bothOnTheFile();
    await typedAndMirrored("A1-MORE ", page);
    await other.bringToFront();
    await typeAtEnd("B1-SAVED ", other);
    await save(other);
    await until(async () => readFileSync(abs("src/a.txt"), "utf8").includes("B1-SAVED") &&
                            (await tabDirty("src/a.txt", other)) === "false", "B's save");
    await page.bringToFront();
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: WAIT });
    const state = async (drafts) => ({ text: await modelText(page, "src/a.txt"), dirty: await tabDirty("src/a.txt"),
                                       bar: (await bar.count()) ? await bar.innerText() : "",
                                       review: await reviewCount(page, drafts) });
    seen.before = await state(1);
    await session.shotSizesAndThemes("conflict_after_save_elsewhere");
    await reloaded(page);
    await bar.waitFor({ timeout: 5000 }).catch(() => {});
    seen.after = await state(1);
    if (!(await bar.count())) return;
    await bar.getByRole("button", { name: "Reload from disk" }).click();
    await until(async () => (await tabDirty("src/a.txt")) === "false", "the reload from disk");
    await pause(1000);
    seen.reloadedFromDisk = await state(0);
    seen.disk = readFileSync(abs("src/a.txt"), "utf8");
  },

  // B types into src/a.txt, A's Review saves every draft, and the file is checked out again in a shell:
  // every tab of it, A's and B's, follows the disk.
  async review_save_then_checkout() {
    const other = await bothOnTheFile();
    if (config.aBehind) {
      await openInTree("src/b.txt");
      await waitOpened("src/b.txt");
    }
    await typedAndMirrored("from B\n", other);
    await page.bringToFront();
    await showView("Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === 1, "B's draft in Review");
    await review.getByRole("button", { name: "Save All" }).click();
    const saved = FILES_A + "from B\n";
    await until(async () => (await modelText(other, "src/a.txt")) === saved && (await tabDirty("src/a.txt", other)) === "false",
                "B's tab to hold the saved text");
    await session.ask("checkout");
    const follows = (on) => async () => (await modelText(on, "src/a.txt")) === FILES_A && (await tabDirty("src/a.txt", on)) === "false";
    seen.ms = { B: await reachedWithin(follows(other), 5000), A: await reachedWithin(follows(page), 5000) };
    seen.texts = { A: await modelText(page, "src/a.txt"), B: await modelText(other, "src/a.txt") };
  },

  // B holds a draft of src/a.txt; A's Review throws it away and B types a key right after the confirm,
  // before the news of the discard reaches it (held back): the key stays, on the disk's text.
  async key_right_after_a_discard() {
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("discard_external") });
    held.release();
    const other = await bothOnTheFile();
    other.on("dialog", (dialog) => dialog.accept());
    await typedAndMirrored("typed in B\n", other);
    await page.bringToFront();
    await showView("Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === 1, "B's draft in Review");
    held.hold();
    await review.getByRole("button", { name: "Discard All" }).click();
    await answerDialog("Discard Drafts", "Discard");
    await until(async () => (await review.locator(".review-message").innerText()) === "Discarded 1 draft.", "the discard");
    await other.keyboard.type("K");
    held.release();
    const expected = FILES_A + "K";
    seen.b = await until(async () => { const text = await modelText(other, "src/a.txt"); return text === expected && text; },
                         async () => "B's text to be the disk's with the key: " + JSON.stringify(await modelText(other, "src/a.txt")),
                         5000).catch(() => null) || await modelText(other, "src/a.txt");
    seen.bDirty = await tabDirty("src/a.txt", other);
    await pause(1500);
    await reloaded(other);
    seen.bReloaded = await modelText(other, "src/a.txt");
    seen.disk = readFileSync(abs("src/a.txt"), "utf8");
  },

  // A renames src/a.txt and then deletes it: B's tab follows the rename and then says the file is gone,
  // and a save of it in either window asks before it writes the file again.
  async rename_and_delete_elsewhere() {
    const other = await bothOnTheFile();
    await page.bringToFront();
    const menu = async (rel, item) => {
      await ide().locator(`.tree-row[data-rel="${rel}"]`).click({ button: "right" });
      await ide().getByRole("menuitem", { name: item, exact: true }).click();
    };
    await menu("src/a.txt", "Rename");
    await ide().getByRole("textbox", { name: "New name", exact: true }).fill("renamed.txt");
    await ide().getByRole("textbox", { name: "New name", exact: true }).press("Enter");
    const tabsOf = (on) => ide(on).locator(".tab[data-path]").evaluateAll((nodes) => nodes.map((node) => node.dataset.path));
    seen.renamed = await until(async () => { const paths = await tabsOf(other); return !paths.includes(abs("src/a.txt")) && paths; },
                               "B's tab to follow the rename", 5000).catch(() => tabsOf(other));
    seen.renamedActive = await ide(other).locator("#editor").getAttribute("data-active-path");
    await menu("src/renamed.txt", "Delete");
    await answerDialog("Delete renamed.txt?", "Delete");
    const goneBar = (on) => ide(on).locator(".editor-bar[data-kind=conflict]");
    const barText = async (on) => until(async () => (await goneBar(on).count()) && (await goneBar(on).innerText()),
                                        "the bar of the deleted file", 5000).catch(() => "");
    seen.bars = { A: await barText(page), B: await barText(other) };
    await session.shotSizesAndThemes("deleted_elsewhere", other);
    seen.asked = {};
    for (const [name, on] of [["B", other], ["A", page]]) {
      await on.bringToFront();
      await typeAtEnd(" more", on);
      await save(on);
      const dialog = ide(on).getByRole("dialog");
      seen.asked[name] = await until(async () => (await dialog.count()) && (await dialog.innerText()), "the question", 3000)
        .catch(() => "");
      if (seen.asked[name]) {
        seen.asked[name] = await dialog.locator(".modal-message").innerText();
        await dialog.getByRole("button", { name: "Cancel" }).click();
      }
      await pause(1000);
    }
    seen.exists = { renamed: existsSync(abs("src/renamed.txt")), old: existsSync(abs("src/a.txt")) };
  },

  // Both windows show a file that only the branch checked out has, B with an edit of its own; the
  // branch is switched in a shell: both tabs keep their text and say that the file is gone.
  async branch_switch_removes_a_file() {
    await openApp();
    await openInTree("src/extra.txt");
    await waitOpened("src/extra.txt");
    const other = await session.newPage();
    await openApp(other);
    await openInTree("src/extra.txt", other);
    await waitOpened("src/extra.txt", other);
    await typedAndMirrored("mine\n", other);
    await session.ask("checkout");
    const goneBar = (on) => ide(on).locator(".editor-bar[data-kind=conflict]");
    seen.bars = {};
    seen.texts = {};
    for (const [name, on] of [["A", page], ["B", other]]) {
      seen.bars[name] = await until(async () => (await goneBar(on).count()) && (await goneBar(on).innerText()),
                                    "the bar of the file gone", 5000).catch(() => "");
      seen.texts[name] = await modelText(on, "src/extra.txt");
    }
    seen.exists = existsSync(abs("src/extra.txt"));
  },

  // A's tabs of src/extra.txt and src/b.txt come back behind src/a.txt after a reload, their reads held
  // back on the way; B shows src/extra.txt. A branch without it is checked out and src/b.txt moved in a
  // shell: A's tabs behind say their files are gone; src/extra.txt brought to the front says that
  // nothing of it was read and offers Close, and Ctrl+S writes nothing; B keeps the text it read.
  // Checked out again, A reads it.
  async file_gone_before_read() {
    await openApp();
    for (const rel of ["src/extra.txt", "src/b.txt", "src/a.txt"]) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    const other = await session.newPage();
    await openApp(other);
    await openInTree("src/extra.txt", other);
    await waitOpened("src/extra.txt", other);
    await page.bringToFront();
    const behind = [abs("src/extra.txt"), abs("src/b.txt")];
    const held = await session.holdPackets({ fromPage: (text) => text.includes("editor.open") &&
                                                                 behind.some((path) => text.includes(path)) });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("src/a.txt");
    await session.ask("checkout");
    held.release();
    const marked = async (rel) => ({ label: await tab(rel).locator(".tab-label").innerText(), gone: await tab(rel).getAttribute("data-gone"),
                                     read: (await modelText(page, rel)) !== null });
    await until(async () => (await tab("src/extra.txt").getAttribute("data-gone")) === "true" &&
                            (await tab("src/b.txt").getAttribute("data-gone")) === "true", "the tabs behind marked", 10_000)
      .catch(() => {});
    seen.behind = { extra: await marked("src/extra.txt"), b: await marked("src/b.txt") };
    await session.shotSizesAndThemes("tabs_of_files_gone_behind");
    await tab("src/extra.txt").click();
    const bar = (on = page) => ide(on).locator(".editor-bar[data-kind=conflict]");
    seen.front = {
      bar: await until(async () => (await bar().count()) && (await bar().locator("> span").first().innerText()), "the bar", 10_000)
        .catch(() => ""),
      actions: (await bar().count()) ? await bar().getByRole("button").allInnerTexts() : [],
      textShown: await ide().locator(".editor-host:not([hidden])").count(),
    };
    await session.shotSizesAndThemes("front_tab_of_a_file_gone_before_read");
    await page.keyboard.press("Control+s");
    await pause(1000);
    seen.saveAsked = await ide().getByRole("dialog").count();
    if (seen.saveAsked) await page.keyboard.press("Escape");
    seen.existsAfterSave = existsSync(abs("src/extra.txt"));
    seen.other = { bar: await until(async () => (await bar(other).count()) && (await bar(other).innerText()), "B's bar", 10_000)
      .catch(() => ""), text: await modelText(other, "src/extra.txt") };
    await session.ask("checkout back");
    seen.back = { text: await until(async () => (await modelText(page, "src/extra.txt")) ?? false, "the file read again", 10_000)
      .catch(() => null), gone: await tab("src/extra.txt").getAttribute("data-gone"), bar: (await bar().count()) ? await bar().innerText() : "" };
  },

  // What the page says of texts held elsewhere: B holds unsaved text of src/a.txt and src/b.txt; A opens
  // src/a.txt; A's tree is asked to delete src/b.txt and src/; the disk moves under B's draft of
  // src/a.txt and A's Review saves it; then Review discards it, and B's Ctrl+Z brings B's text back.
  async texts_say_what_is_so() {
    for (const on of [page]) on.on("dialog", (dialog) => dialog.accept());
    await openApp();
    const other = await session.newPage();
    other.on("dialog", (dialog) => dialog.accept());
    await openApp(other);
    for (const rel of ["src/b.txt", "src/a.txt"]) {
      await openInTree(rel, other);
      await waitOpened(rel, other);
      await typedAndMirrored("B-draft ", other);
    }
    const said = async (on = page) => {
      const bar = ide(on).locator(".editor-bar:not([hidden]) > span").first();
      return { bar: (await bar.count()) ? await bar.innerText() : "", notice: await ide(on).locator(".editor-notice").innerText() };
    };
    await page.bringToFront();
    await openInTree("src/a.txt");
    await waitOpened("src/a.txt");
    await until(async () => { const now = await said(); return (now.bar || now.notice) && now; }, "A's word on the text", 5000)
      .catch(() => {});
    await pause(1000);
    seen.opened = { text: await modelText(page, "src/a.txt"), said: await said() };
    await session.shotSizesAndThemes("opened_another_window_s_draft");

    seen.deleteAsked = {};
    for (const rel of ["src/b.txt", "src"]) {
      await ide().locator(`.tree-row[data-rel="${rel}"]`).click({ button: "right" });
      await ide().getByRole("menuitem", { name: "Delete" }).click();
      const asked = ide().getByRole("dialog", { name: rel === "src" ? "Delete src?" : "Delete b.txt?" });
      await asked.waitFor({ timeout: WAIT });
      seen.deleteAsked[rel] = await asked.locator(".modal-message").innerText();
      if (rel === "src") await session.shotSizesAndThemes("delete_asks_with_drafts");
      await asked.getByRole("button", { name: "Cancel" }).click();
    }

    execFileSync("sed", ["-i", "1s/^/X/", abs("src/a.txt")]);
    await showView("Review");
    const review = ide().locator("#review");
    await review.getByRole("button", { name: "Refresh" }).click();
    await until(async () => Number(await review.getAttribute("data-count")) === 2, "both drafts listed", 10_000).catch(() => {});
    const entry = review.locator('.review-entry[data-rel="src/a.txt"]');
    await entry.getByRole("button", { name: "Save", exact: true }).click();
    const refusal = entry.locator(".review-refusal");
    await refusal.waitFor({ timeout: 10_000 }).catch(() => {});
    seen.reviewRefusal = (await refusal.count()) ? await refusal.innerText() : "";
    await session.shotSizesAndThemes("review_says_why_not_saved");

    await entry.getByRole("button", { name: "Discard", exact: true }).click();
    const discard = ide().getByRole("dialog", { name: "Discard Drafts" });
    await discard.waitFor({ timeout: WAIT });
    seen.discardAsked = await discard.locator(".modal-message").innerText();
    await discard.getByRole("button", { name: "Discard" }).click();
    const before = readFileSync(abs("src/a.txt"), "utf8");
    await other.bringToFront();
    await until(async () => (await modelText(other, "src/a.txt")) === before, "B's tab back to the disk's text", 10_000).catch(() => {});
    seen.discarded = await modelText(other, "src/a.txt");
    await ide(other).locator(".editor-host .view-lines").click();
    await other.keyboard.press("Control+z");
    await pause(500);
    seen.undone = await modelText(other, "src/a.txt");
  },

  // Window A runs a development server with its preview and types into README.md; window B switches
  // to config.other from Projects, its prompt saying what A holds unsaved. Both windows show the other
  // project without the old one's run or preview; A says where it went, and its way back switches
  // both windows back, A's edit there again; B then says where it went until it does something else.
  async project_switch_in_another_window() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await ide().getByRole("toolbar", { name: "Editor actions" }).getByRole("button", { name: "Run", exact: true }).click();
    await ide().locator(".sidebar-iframe").waitFor({ timeout: WAIT });
    await ide().locator('#terminal .run-tab[data-profile="web"]').waitFor({ timeout: WAIT });
    await openInTree("README.md");
    await waitOpened("README.md");
    const acks = await mirrorAcks();
    await typeAtEnd("unsaved in A\n");
    await mirrored(acks);
    const other = await session.newPage();
    await openApp(other);
    await ide(other).locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await ide(other).locator(".sidebar-iframe").waitFor({ timeout: WAIT });
    seen.before = { A: await screenOf(page), B: await screenOf(other) };
    await ide(other).getByRole("button", { name: "Projects" }).click();
    await ide(other).getByRole("textbox", { name: "Folder path" }).fill(config.other);
    await ide(other).getByRole("button", { name: "Open folder" }).click();
    const confirm = ide(other).locator(".projects-confirm");
    seen.prompt = await until(async () => (await confirm.innerText()) || false, "the Switch prompt");
    await session.shotSizesAndThemes("switch_prompt", other);
    await confirm.getByRole("button", { name: "Switch", exact: true }).click();
    for (const on of [other, page]) await ide(on).locator(`#ide[data-project="${config.other}"]`).waitFor({ timeout: WAIT });
    const notice = ide().locator(".project-notice");
    seen.notice = await until(async () => (await notice.isVisible()) && (await notice.innerText()), "A's notice");
    seen.noticeInB = await ide(other).locator(".project-notice").isVisible();
    // What lingers would show by now: the panels have listed the new project's runs and windows.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    seen.after = { A: await screenOf(page), B: await screenOf(other) };
    await session.shotSizesAndThemes("switched_in_a");
    await shot("switched_by_b", other);
    await notice.getByRole("button", { name: "Back to first" }).click();
    const back = ide().locator(".projects-confirm");
    seen.backPrompt = await until(async () => (await back.innerText()) || false, "the way back's prompt");
    await back.getByRole("button", { name: "Switch", exact: true }).click();
    for (const on of [page, other]) await ide(on).locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    seen.noticeInBAfterBack = await until(async () => (await ide(other).locator(".project-notice").innerText()) || false,
                                          "B's notice after the way back");
    // B gets on with its work: the notice goes.
    await ide(other).locator('.tree-row[data-rel="README.md"]').click();
    seen.noticeInBAfterWork = await until(async () => !(await ide(other).locator(".project-notice").isVisible()) && "gone",
                                          "B's notice to go").catch(() => "stays");
    await tab("README.md").click();
    await waitOpened("README.md");
    seen.readmeBack = await modelText(page, "README.md");
    seen.readmeDirty = await tabDirty("README.md");
    seen.afterBack = { A: await screenOf(page), B: await screenOf(other) };
  },

  // Window B types steadily into db.py of this project while window A, in another browser, switches
  // the app back to config.first, where A had logging.py open: B types on until it shows config.first.
  // Then A switches back. What B typed is in db.py (the keys it took before its reload) or said to be
  // dropped, and nowhere in the first project.
  async typing_while_another_window_switches() {
    const firstAbs = (rel) => config.first + "/" + rel;
    const openRecent = async (on, path) => {
      await ide(on).getByRole("button", { name: "Projects" }).click();
      await ide(on).locator(`#projects li[data-path="${path}"] button.projects-open`).click();
      const confirm = ide(on).locator(".projects-confirm");
      await confirm.getByRole("button", { name: "Switch", exact: true }).click();
    };
    const shows = (on, path) => ide(on).locator(`#ide[data-project="${path}"]`).waitFor({ timeout: 3 * WAIT });
    const textOf = (on, path) => ideFrame(on).evaluate((file) => {
      const model = globalThis.monaco && globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(file));
      return model ? model.getValue() : null;
    }, path);
    await page.goto(config.url + "/app/code_zov");
    await shows(page, config.first);
    await ide().locator('.tree-row[data-rel="src"]').click();
    await ide().locator('.tree-row[data-rel="src/logging.py"]').click();
    await ide().locator(`#editor[data-active-path="${firstAbs("src/logging.py")}"] .editor-host:not([hidden])`).waitFor({ timeout: WAIT });
    await openRecent(page, config.project);
    await shows(page, config.project);
    const otherContext = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
    await session.countKeysReceived(otherContext);
    const other = await otherContext.newPage();
    session.watch(other);
    await openApp(other);
    await shows(other, config.project);
    await openInTree("db.py", other);
    await waitOpened("db.py", other);
    await ide(other).locator(".editor-host .view-lines").click();
    await other.keyboard.press("Control+End");
    const typing = session.typeSteadily(other, async () =>
      (await ide(other).locator(`#ide[data-project="${config.first}"]`).count().catch(() => 0)) > 0);
    await pause(600);
    await openRecent(page, config.first);
    const typed = await typing;
    seen.typed = typed;
    await shows(other, config.first);
    seen.received = await session.keysReceived(other);
    await ide(other).locator(`#editor[data-active-path="${firstAbs("src/logging.py")}"] .editor-host:not([hidden])`).waitFor({ timeout: WAIT });
    seen.noticeInB = await until(async () => (await ide(other).locator(".project-notice").isVisible()) &&
                                 (await ide(other).locator(".project-notice").innerText()), "B's notice");
    // What would land has landed by now: the page's first screen is drawn and its keys handed over.
    await pause(1500);
    seen.loggingInB = await textOf(other, firstAbs("src/logging.py"));
    seen.loggingInA = await textOf(page, firstAbs("src/logging.py"));
    seen.loggingDirtyInB = await ide(other).locator(`.tab[data-path="${firstAbs("src/logging.py")}"]`).getAttribute("data-dirty");
    await openRecent(page, config.project);
    await shows(other, config.project);
    await tab("db.py", other).click();
    await waitOpened("db.py", other);
    seen.dbInB = await until(async () => { const text = await textOf(other, abs("db.py")); return text !== null && text; }, "db.py in B");
    await shot("typed_through_the_switch", other);
  },

  // This window hears another one switch the project away and back but not the switches' ends (as a
  // window away at the time), then connects again (the worker killed): it is on its own project and
  // works on it, its save written.
  async switch_ends_unheard() {
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("editor.project.switched") });
    await openApp();
    await openInTree("src/a.txt");
    await waitOpened("src/a.txt");
    const otherContext = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const other = await otherContext.newPage();
    session.watch(other);
    await openApp(other);
    const openRecent = async (path) => {
      await ide(other).getByRole("button", { name: "Projects" }).click();
      await ide(other).locator(`#projects li[data-path="${path}"] button.projects-open`).click();
      await ide(other).locator(".projects-confirm").getByRole("button", { name: "Switch", exact: true }).click();
      await ide(other).locator(`#ide[data-project="${path}"][data-connection=online]`).waitFor({ timeout: 3 * WAIT });
    };
    await openRecent(config.other);
    await openRecent(config.project);
    seen.heldEnds = held.heldCount();
    await session.workerKilled();
    // Killed again within the minute: the worker waits for Start again; a save asked meanwhile waits too.
    session.away(true);
    await session.ask("kill");
    await appState("stopped");
    await typeAtEnd("after the switches\n");
    await save();
    await ide().locator(".editor-bar[data-kind=waiting]").waitFor({ timeout: WAIT });
    await page.getByRole("button", { name: "Start again" }).click();
    await appState("ready");
    await online();
    session.away(false);
    await until(() => readFileSync(abs("src/a.txt"), "utf8").includes("after the switches"), "the save on disk");
    seen.disk = readFileSync(abs("src/a.txt"), "utf8");
    seen.project = await ide().locator("#ide").getAttribute("data-project");
  },
};

await session.run(scenarios);
