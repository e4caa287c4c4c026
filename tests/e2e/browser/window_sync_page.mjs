// Two windows of the code app's page on one project, in headless Debian chromium, one scenario per run
// (see ide_support.mjs):   node window_sync_page.mjs <scenario> <config json>
// What one window saves or discards reaches the other, whatever it did before (the file behind another
// tab, a reload of its own, a server or a worker restart). The test stops and starts the server and
// kills the worker when a scenario asks ("stop", "start", "kill").
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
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
async function reachedWithin(reached) {
  const started = Date.now();
  try {
    await until(reached, "window B", PROMPT);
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

  // Window A runs a development server with its preview and types into README.md; window B switches
  // to config.other from Projects, its prompt saying what A holds unsaved. Both windows show the other
  // project without the old one's run or preview; A says where it went, and its way back switches
  // both windows back, A's edit there again.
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
    await tab("README.md").click();
    await waitOpened("README.md");
    seen.readmeBack = await modelText(page, "README.md");
    seen.readmeDirty = await tabDirty("README.md");
    seen.afterBack = { A: await screenOf(page), B: await screenOf(other) };
  },
};

await session.run(scenarios);
