// Which text a window shows and where its keys go, in headless Debian chromium, one scenario per run
// (see ide_support.mjs):   node window_text_page.mjs <scenario> <config json>
// config.files maps the project's files to their texts, as the test wrote them.
import { readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, config } = session;

const tabPaths = (on = page) => ide(on).locator(".tab[data-path]").evaluateAll((nodes) => nodes.map((node) => node.dataset.path));
const dirtyTabs = (on = page) => ide(on).locator('.tab[data-dirty="true"]').evaluateAll((nodes) => nodes.map((node) => node.dataset.path));
const disk = (rel) => readFileSync(abs(rel), "utf8");
const shownHost = (on = page) => ide(on).locator(".editor-host:not([hidden])");

const tabText = (rel, on = page) => session.modelText(rel, on);

// The field that has the keyboard: its accessible name and value, or where in the page it is.
async function focused(on = page) {
  return session.ideFrame(on).evaluate(() => {
    const at = document.activeElement;
    if (!at || at === document.body) return { in: "body" };
    if (at.closest("#editor")) return { in: "editor" };
    return { in: at.tagName.toLowerCase(), name: at.getAttribute("aria-label") || "", value: at.value ?? null };
  });
}

// What says a file has unsaved text: its tab (the dirty mark, the draft mark), Review, the Projects panel.
async function marksOf(rel, on = page) {
  const tab = ide(on).locator(`.tab[data-path="${abs(rel)}"]`);
  const review = ide(on).locator("#review");
  const reviewTab = ide(on).locator("#activity").getByRole("tab", { name: "Review" });
  if ((await reviewTab.getAttribute("aria-selected")) !== "true") await reviewTab.click();
  await review.getByRole("button", { name: "Refresh" }).click();
  await until(async () => (await review.getAttribute("data-state")) === "ready", "Review's list");
  await ide(on).locator("#projects-button").click();
  const project = ide(on).locator(`#projects li[data-path="${config.project}"]`);
  await project.waitFor({ timeout: WAIT });
  const projects = await project.innerText();
  await ide(on).locator("#projects-button").click();
  return { label: await tab.locator(".tab-label").innerText(), dirty: await tab.getAttribute("data-dirty"),
           draftMark: await tab.locator(".tab-draft").innerText(), title: await tab.getAttribute("title"),
           review: Number(await review.getAttribute("data-count")), projects };
}

async function openProject(on = page) {
  await openApp(on);
  await ide(on).locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const scenarios = {
  // Go to File twice at once, the answer of the first open held back until the second path is being
  // typed: the keys stay in Go to File. Then the palette and a dialog opened right after an open
  // keep the keys, and quick pairs of opens typed as fast as keys go leave every file as it was.
  async keys_after_open() {
    const names = Object.keys(config.files);
    const marks = names.map((rel) => config.files[rel].trim());
    const held = await session.holdPackets({ fromWorker: (text) => marks.some((mark) => text.includes(mark)) });
    held.release();
    await openProject();
    await session.goToFileListed();
    const [first, second, third, fourth, ...quick] = names;
    seen.rounds = [];
    // Once its held answer is let through, the first file is shown behind the field that has the keys.
    const withHeldOpen = async (rel, meanwhile, then) => {
      held.hold();
      await page.keyboard.press("Control+P");
      await page.keyboard.type(rel);
      await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === rel, rel + " first");
      await page.keyboard.press("Enter");
      await until(() => held.heldCount() > 0, "the open's answer held");
      await meanwhile();
      held.release();
      await ide().locator(`#editor[data-active-path="${abs(rel)}"] .editor-host:not([hidden])`).waitFor({ timeout: WAIT });
      await pause(300);
      await then();
    };

    await withHeldOpen(first, async () => {
      await page.keyboard.press("Control+P");
      await page.keyboard.type(second.slice(0, -3));
    }, async () => {
      await page.keyboard.type(second.slice(-3));
      await page.keyboard.press("Enter");
      const opened = await until(async () => (await ide().locator("#editor").getAttribute("data-active-path")) === abs(second)
                                              && shownHost().isVisible(), "the second file shown", 5000).catch(() => false);
      seen.rounds.push({ kind: "go to file", secondOpened: Boolean(opened) });
    });
    await shot("second_open_kept_its_keys");

    await withHeldOpen(third, () => page.keyboard.press("F1"), async () => {
      await page.keyboard.type("zz");
      seen.rounds.push({ kind: "palette", focus: await focused() });
      await page.keyboard.press("Escape");
    });

    await withHeldOpen(fourth, async () => {
      await page.keyboard.press("F1");
      await page.keyboard.type("Jump to Line");
      await page.keyboard.press("Enter");
      await ide().getByRole("textbox", { name: "Line number" }).waitFor({ timeout: WAIT });
    }, async () => {
      await page.keyboard.type("2");
      seen.rounds.push({ kind: "dialog", focus: await focused() });
      await page.keyboard.press("Escape");
    });

    // Pairs of opens as fast as the keys go, the first open's text arriving while the second path is typed.
    for (let round = 0; round < 6; round++) {
      const [one, two] = [quick[(2 * round) % quick.length], quick[(2 * round + 1) % quick.length]];
      for (const rel of [one, two]) {
        await page.keyboard.press("Control+P");
        await page.keyboard.type(rel);
        await page.keyboard.press("Enter");
      }
      // Keys that went into the first file leave the second unopened: a round is over once it shows.
      await ide().locator(`#editor[data-active-path="${abs(two)}"] .editor-host:not([hidden])`).waitFor({ timeout: 5000 })
        .catch(() => page.keyboard.press("Escape"));
    }
    await pause(500);
    seen.focusAfter = await focused();
    seen.texts = {};
    for (const rel of names) seen.texts[rel] = await tabText(rel);
    seen.disk = Object.fromEntries(names.map((rel) => [rel, disk(rel)]));
    seen.dirty = await dirtyTabs();
    seen.tabs = await tabPaths();
    await session.shotSizesAndThemes("after_quick_opens");
  },

  // Typed, and the page reloaded at once (the browser's "leave page?" accepted), several times: after
  // each reload the editor shows everything typed, with no conflict of the window's own making.
  async reload_after_typing() {
    const [rel] = Object.keys(config.files);
    page.on("dialog", (dialog) => dialog.accept());
    await openProject();
    await session.openInTree(rel);
    await session.waitOpened(rel);
    let typed = config.files[rel];
    seen.reloads = [];
    for (let round = 0; round < 5; round++) {
      const word = `typed${round} and more`;
      await session.typeAtEnd(word);
      typed += word;
      await page.reload();
      await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
      await session.waitOpened(rel);
      const text = await until(async () => { const t = await tabText(rel); return t === typed && t; }, "the typed text", 5000)
        .catch(() => tabText(rel));
      // A conflict said after the text came back.
      await pause(500);
      const bar = ide().locator(".editor-bar");
      seen.reloads.push({ text, expected: typed, bar: (await bar.isVisible()) ? await bar.innerText() : "",
                          tabs: await ide().locator(".tab").evaluateAll((nodes) => nodes.map((node) => node.dataset.key)) });
      if (text !== typed) typed = text;
    }
    await session.shotSizesAndThemes("reloaded_after_typing");
  },

  // More tabs than the worker keeps in its open state, and a reload: every tab comes back, in its place.
  async tabs_kept_across_reload() {
    const names = Object.keys(config.files);
    await openProject();
    for (const rel of names) await session.openInTree(rel);
    await session.waitOpened(names[names.length - 1]);
    seen.before = await tabPaths();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(names[names.length - 1]);
    // Tabs that would close or come late have had their moment.
    await pause(1000);
    seen.after = await tabPaths();
    seen.active = await ide().locator("#editor").getAttribute("data-active-path");
    await session.shotSizesAndThemes("tabs_after_reload");
  },

  // Tabs with unsaved text kept, one of the others in front, and a reload: the same tab is in front
  // after it, and no other came to the front meanwhile; every kept text is back behind it.
  async front_tab_kept_across_reload() {
    const names = Object.keys(config.files);
    page.on("dialog", (dialog) => dialog.accept());
    await openProject();
    for (const rel of names) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
      if (rel === config.front) continue;
      const acks = await session.mirrorAcks();
      await session.typeAtEnd("kept ");
      await session.mirrored(acks);
    }
    await ide().locator(`.tab[data-path="${abs(config.front)}"]`).click();
    await session.waitOpened(config.front);
    // Every tab the editor brings to the front from the page's start on.
    await page.addInitScript(() => {
      if (!location.pathname.endsWith("/static/index.html")) return;
      globalThis.fronts = [];
      new MutationObserver(() => {
        const shown = document.querySelector("#editor")?.dataset.activePath;
        if (shown && shown !== globalThis.fronts.at(-1)) globalThis.fronts.push(shown);
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-active-path"] });
    });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(config.front);
    await until(async () => (await dirtyTabs()).length === names.length - 1, "every kept text back", 10_000).catch(() => {});
    await pause(1000);
    seen.fronts = await session.ideFrame().evaluate(() => globalThis.fronts);
    seen.active = await ide().locator("#editor").getAttribute("data-active-path");
    seen.dirty = await dirtyTabs();
    seen.texts = {};
    for (const rel of names) seen.texts[rel] = await tabText(rel);
    await session.shotSizesAndThemes("front_tab_after_reload");
  },

  // Two windows with more tabs than the worker keeps in its open state: one tab closed in window 1
  // closes that tab alone, in both windows, and each window keeps the rest across its reload.
  async one_close_closes_one_tab() {
    const names = Object.keys(config.files);
    await openProject();
    const second = await session.newPage();
    await openProject(second);
    for (const rel of names) await session.openInTree(rel);
    await until(async () => (await tabPaths(second)).length === names.length,
                async () => "window 2 to show every tab; it shows " + JSON.stringify(await tabPaths(second)));
    const closed = config.closed;
    await ide().locator(`[aria-label="Close ${closed.split("/").pop()}"]`).click();
    const without = async (on) => until(async () => !(await tabPaths(on)).includes(abs(closed)) && tabPaths(on),
                                        async () => "the closed tab to go; there are " + JSON.stringify(await tabPaths(on)));
    await without(second);
    await pause(1000);
    seen.afterClose = [await tabPaths(), await tabPaths(second)];
    await session.shotSizesAndThemes("one_closed_window_2", second);
    seen.afterReload = [];
    for (const on of [second, page]) {
      await on.reload();
      await ide(on).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
      await ide(on).locator("#editor .editor-host:not([hidden]) .view-lines").waitFor({ timeout: WAIT });
      await pause(1000);
      seen.afterReload.push(await tabPaths(on));
    }
    await session.shotSizesAndThemes("one_closed_window_1_reloaded");
  },

  // A character typed and taken back, then an edit whose text is written to the file from outside: the
  // tab's marks, Review and the Projects count say the same, before and after a reload.
  async marks_agree() {
    const [rel] = Object.keys(config.files);
    await openProject();
    await session.openInTree(rel);
    await session.waitOpened(rel);
    seen.marks = {};
    const settled = async (name) => {
      // Every report of the edits (mirror, draft state, the tabs' marks) has had its moment.
      await pause(1500);
      seen.marks[name] = await marksOf(rel);
    };
    await session.typeAtEnd("x");
    await page.keyboard.press("Backspace");
    await settled("typedAndTakenBack");
    const acks = await session.mirrorAcks();
    await session.typeAtEnd("more");
    await session.mirrored(acks);
    await settled("typed");
    writeFileSync(abs(rel), await tabText(rel));
    await until(async () => (await session.tabDirty(rel)) === "false", "the tab to take the disk's text");
    await settled("sameTextOnDisk");
    await session.shotSizesAndThemes("same_text_on_disk");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(rel);
    await settled("reloaded");
    seen.disk = disk(rel);
  },

  // More tabs than the strip shows: as the window narrows and widens, the tab in front stays in the
  // strip's view (the last one, then the fifth).
  async active_tab_in_view_on_resize() {
    const names = Object.keys(config.files);
    await openProject();
    for (const rel of names) await session.openInTree(rel);
    await session.waitOpened(names[names.length - 1]);
    const front = () => session.ideFrame().evaluate(() => {
      const tab = document.querySelector("#editor .tab.active");
      const strip = tab.closest('[role="tablist"]');
      const [box, room] = [tab.getBoundingClientRect(), strip.getBoundingClientRect()];
      return { path: tab.dataset.path, inView: box.left >= room.left - 1 && box.right <= room.right + 1,
               overflows: strip.scrollWidth > strip.clientWidth };
    });
    seen.sizes = [];
    const resized = async (width, height) => {
      await page.setViewportSize({ width, height });
      await pause(500);
      seen.sizes.push({ width, ...(await front()) });
    };
    await resized(1280, 800);
    await resized(800, 600);
    await resized(1280, 800);
    await page.keyboard.press("Alt+5");
    await until(async () => (await front()).path === abs(names[4]), "the fifth tab in front");
    await resized(640, 600);
    await resized(800, 600);
    await session.shotSizesAndThemes("active_tab_in_view_on_resize");
  },

  // More tabs than the worker keeps recent files, in two windows: a file changed on disk and one with a
  // draft, both opened before the last dozen, still show their marks in both windows, as Review and the
  // Projects count say, and after a reload of window 2.
  async marks_beyond_the_recent_files() {
    const names = Object.keys(config.files);
    const [, changed, drafted] = names;
    await openProject();
    const second = await session.newPage();
    await openProject(second);
    for (const rel of names) {
      await session.openInTree(rel);
      if (rel !== drafted) continue;
      await session.waitOpened(rel);
      const acks = await session.mirrorAcks();
      await session.typeAtEnd("draft");
      await session.mirrored(acks);
    }
    await until(async () => (await tabPaths(second)).length === names.length, "window 2 to show every tab");
    // The marks of every fact have had their moment.
    await pause(2000);
    const tabMarks = async (rel, on) => {
      const tab = ide(on).locator(`.tab[data-path="${abs(rel)}"]`);
      return { git: await tab.getAttribute("data-git"), draft: await tab.getAttribute("data-draft"),
               draftMark: await tab.locator(".tab-draft").innerText(), title: await tab.getAttribute("title"),
               dirty: await tab.getAttribute("data-dirty") };
    };
    const marks = async (on) => ({ changed: await tabMarks(changed, on), drafted: await tabMarks(drafted, on) });
    seen.second = await marks(second);
    seen.first = await marks(page);
    seen.review = await marksOf(drafted);
    await session.shotSizesAndThemes("marks_beyond_the_recent_files", second);
    await second.reload();
    await ide(second).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await until(async () => (await tabPaths(second)).length === names.length, "window 2's tabs back");
    await pause(2000);
    seen.secondReloaded = await marks(second);
  },

  // A file closed in window 1 while the worker still has its open to answer (the open held back on
  // its way): the tab stays closed in window 1, in window 2 and in a window opened afterwards.
  async closed_while_opening() {
    const [one, two, late] = Object.keys(config.files);
    const held = await session.holdPackets({ fromPage: (text) => text.includes("editor.open") && text.includes(abs(late)) });
    held.release();
    await openProject();
    const second = await session.newPage();
    await openProject(second);
    for (const rel of [one, two]) await session.openInTree(rel);
    await until(async () => (await tabPaths(second)).length === 2, "window 2 to show both tabs");
    held.hold();
    await session.openInTree(late);
    await until(() => held.heldCount() > 0, "the open held back");
    await ide().locator(`[aria-label="Close ${late.split("/").pop()}"]`).click();
    await ide().locator(`.tab[data-path="${abs(late)}"]`).waitFor({ state: "detached", timeout: WAIT });
    // The close has had its time to reach the worker before the open does.
    await pause(1000);
    held.release();
    await pause(1500);
    seen.afterClose = [await tabPaths(), await tabPaths(second)];
    const third = await session.newPage();
    await openProject(third);
    await until(async () => (await tabPaths(third)).length >= 2, "the new window's tabs");
    await pause(1000);
    seen.newWindow = await tabPaths(third);
    await session.shotSizesAndThemes("closed_while_opening_new_window", third);
  },

  // An announcement of the open state made before a close, arriving after it: no tab comes back, not
  // even for a moment.
  async stale_announcement_after_close() {
    const [one, two, closed] = Object.keys(config.files);
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("openState.changed") });
    held.release();
    await openProject();
    for (const rel of [one, two, closed]) await session.openInTree(rel);
    await session.waitOpened(closed);
    await pause(500);
    // Every tab the strip gets from now on.
    await session.ideFrame().evaluate(() => {
      globalThis.tabsAdded = [];
      new MutationObserver((changes) => {
        for (const change of changes) for (const node of change.addedNodes) if (node.dataset) globalThis.tabsAdded.push(node.dataset.path);
      }).observe(document.querySelector("#editor .tabs"), { childList: true });
    });
    held.hold();
    // Showing another tab tells the worker which file is in front: a new open state, which still lists
    // the file about to be closed.
    await ide().locator(`.tab[data-path="${abs(two)}"]`).click();
    await until(() => held.heldCount() > 0, "the announcement held back");
    await ide().locator(`[aria-label="Close ${closed.split("/").pop()}"]`).click();
    await ide().locator(`.tab[data-path="${abs(closed)}"]`).waitFor({ state: "detached", timeout: WAIT });
    await pause(1000);
    held.release();
    await pause(1500);
    seen.added = await session.ideFrame().evaluate(() => globalThis.tabsAdded);
    seen.tabs = await tabPaths();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(two);
    await pause(1000);
    seen.reloaded = await tabPaths();
    await session.shotSizesAndThemes("stale_announcement_after_close");
  },

  // A window opened while another closes a tab, its snapshots (built before the close) arriving after
  // the close's announcement: the closed file is not among its tabs.
  async new_window_during_a_close() {
    const [one, two, closed] = Object.keys(config.files);
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("editor.state.ssot") || text.includes("editor_ssot") });
    held.release();
    await openProject();
    for (const rel of [one, two, closed]) await session.openInTree(rel);
    await session.waitOpened(closed);
    await ide().locator(`.tab[data-path="${abs(two)}"]`).click();
    await session.waitOpened(two);
    await pause(500);
    held.hold();
    const second = await session.newPage();
    await second.goto(config.url + "/app/code_zov");
    // Its boot snapshot and its editor's snapshot are held back.
    await until(() => held.heldCount() >= 2, "the new window's snapshots held back");
    await ide().locator(`[aria-label="Close ${closed.split("/").pop()}"]`).click();
    await ide().locator(`.tab[data-path="${abs(closed)}"]`).waitFor({ state: "detached", timeout: WAIT });
    await pause(1500);
    held.release();
    await ide(second).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await until(async () => (await tabPaths(second)).length >= 2, "the new window's tabs");
    await pause(1500);
    seen.newWindow = await tabPaths(second);
    seen.first = await tabPaths();
    await session.shotSizesAndThemes("new_window_during_a_close", second);
  },
};

await session.run(scenarios);
