// Files of every byte shape saved from the code app's editor in headless Debian chromium: a save
// writes what was typed and nothing else (a byte-order mark, each line's own ending), or says why it
// did not save. One scenario per run (see ide_support.mjs):   node file_bytes_page.mjs <scenario> <config json>
// config.rows (scenario "corpus"): [{ rel, way }], `way` one of ctrl_s, save_all, review, save_and_run,
// auto_save, restored; every row gets one character typed at the start of its text and saved that way.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, config, shot, openApp, waitOpened, mirrorAcks } = session;

const notice = () => ide().locator(".editor-notice").innerText();
const tab = (rel) => ide().locator(`.tab[data-path="${session.abs(rel)}"]`);

async function showView(id, title) {
  if (await ide().locator("#" + id).isHidden()) await ide().getByRole("tab", { name: title, exact: true }).click();
  await ide().locator(`#${id}:not([hidden])`).waitFor({ timeout: WAIT });
}

async function opened(rel) {
  await showView("explorer", "Explorer");
  await session.openInTree(rel);
  await waitOpened(rel);
}

// What the tab in front says: its bar when it shows one, else its notice line.
async function said() {
  const bar = ide().locator(".editor-bar:not([hidden])");
  return (await bar.count()) ? bar.locator("span").first().innerText() : notice();
}

// One character typed at the start of the text in front; answers whether the text took it.
async function typeAtStart(rel, character = "Z") {
  const before = await session.modelText(rel);
  await ide().locator(".editor-host .view-lines").click();
  await page.keyboard.press("Control+Home");
  await page.keyboard.type(character);
  // A read-only editor shows a message instead of taking the key.
  return until(async () => {
    const now = await session.modelText(rel);
    if (now !== before) return "typed";
    return (await ide().locator(".monaco-editor-overlaymessage").count()) ? "refused" : false;
  }, "the character typed or refused").then((what) => what === "typed");
}

// A row's text typed in and, once the worker holds it as a draft, nothing else waits.
async function typedAndMirrored(rel) {
  const acks = await mirrorAcks();
  const typed = await typeAtStart(rel);
  if (typed) await session.mirrored(acks);
  return typed;
}

async function savedSaying(rel, act) {
  await act();
  return until(async () => {
    const text = await said();
    return /^(Saved\.|Not saved)/.test(text) && text;
  }, async () => "the save of " + rel + " to answer, saw " + JSON.stringify(await said()));
}

async function play() {
  await ide().getByRole("toolbar", { name: "Editor actions" }).getByRole("button", { name: "Run", exact: true }).click();
}

const runStatus = () => ide().locator('#status-bar [data-part="run"]').innerText();

const ways = {
  // Play of each file, which its profile runs: an edited file is saved first when the person says so.
  async save_and_run(rows) {
    const pane = ide().locator('.run-pane[data-profile="shapes"]');
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typeAtStart(row.rel);
      const before = (await pane.count()) ? await pane.getAttribute("data-shell-id") : null;
      await play();
      if (row.typed) {
        const dialog = ide().getByRole("dialog", { name: "Save drafts before running?" });
        await dialog.waitFor({ timeout: WAIT });
        await dialog.getByRole("button", { name: "Save and Run", exact: true }).click();
      }
      // A run of its own that ended, or the words of a run that did not start.
      row.said = await until(async () => {
        const status = await runStatus();
        if (/not running|did not start/i.test(status)) return status;
        const ended = (await pane.count()) && (await pane.getAttribute("data-shell-id")) !== before &&
                      (await pane.getAttribute("data-state")) === "exited";
        return ended && await pane.locator(".run-state").innerText();
      }, async () => "the run of " + row.rel + ", saw " + JSON.stringify(await runStatus()));
    }
  },

  async ctrl_s(rows) {
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typeAtStart(row.rel);
      row.said = await savedSaying(row.rel, () => session.save());
    }
  },

  async auto_save(rows) {
    await showView("settings", "Settings");
    await ide().getByRole("checkbox", { name: "Auto save" }).click();
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typeAtStart(row.rel);
      row.said = row.typed ? await savedSaying(row.rel, async () => {}) : row.note;
    }
    await showView("settings", "Settings");
    await ide().getByRole("checkbox", { name: "Auto save" }).click();
  },

  async review(rows) {
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typedAndMirrored(row.rel);
    }
    await showView("review", "Review");
    const review = ide().locator("#review");
    for (const row of rows.filter((each) => each.typed)) {
      const count = Number(await review.getAttribute("data-count"));
      await review.getByRole("button", { name: "Save", exact: true }).and(review.locator(`[title="Save ${row.rel}"]`)).click();
      await until(async () => Number(await review.getAttribute("data-count")) < count, "the draft of " + row.rel + " saved");
      row.said = await review.locator(".review-message").innerText();
    }
  },

  async save_all(rows) {
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typedAndMirrored(row.rel);
    }
    await showView("review", "Review");
    const review = ide().locator("#review");
    const typed = rows.filter((row) => row.typed).length;
    await until(async () => Number(await review.getAttribute("data-count")) === typed, "the drafts in Review");
    await review.getByRole("button", { name: "Save All" }).click();
    await until(async () => Number(await review.getAttribute("data-count")) === 0, "every draft saved");
    const message = await review.locator(".review-message").innerText();
    for (const row of rows.filter((each) => each.typed)) row.said = message;
  },

  // Typed and kept, then the worker killed and the page loaded again: each tab's text comes back and
  // is saved with Ctrl+S.
  async restored(rows) {
    for (const row of rows) {
      await opened(row.rel);
      row.note = await notice();
      row.typed = await typedAndMirrored(row.rel);
      if (row.typed) await until(async () => (await tab(row.rel).getAttribute("data-kept")) === "true", "the text kept");
    }
    await session.workerKilled();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    for (const row of rows) {
      await tab(row.rel).click();
      await waitOpened(row.rel);
      row.restoredText = await session.modelText(row.rel);
      row.restoredNote = await notice();
      row.said = await savedSaying(row.rel, () => session.save());
    }
  },
};

const scenarios = {
  async corpus() {
    await openApp();
    const rows = config.rows.map((row) => ({ ...row }));
    for (const way of Object.keys(ways)) {
      const mine = rows.filter((row) => row.way === way);
      if (!mine.length) continue;
      await ways[way](mine);
      // Each way starts from no tab: what another way left open is not in its way.
      await session.runCommand("View: Close All Editors");
      await until(async () => (await ide().locator(".tab[data-path]").count()) === 0, "every tab closed");
    }
    seen.rows = rows;
    await shot("corpus");
  },

  // A file that is not UTF-8 text, open, moved away and the page loaded again: its tab still knows its
  // text is not the file's bytes, and Ctrl+S says why it does not write it.
  async gone_and_reloaded() {
    await openApp();
    await opened(config.rel);
    seen.note = await notice();
    await session.ask("move");
    await until(async () => (await tab(config.rel).getAttribute("data-gone")) === "true", "the tab to say its file is gone");
    await until(async () => (await tab(config.rel).getAttribute("data-kept")) === "true", "the text kept");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await tab(config.rel).click();
    await waitOpened(config.rel);
    seen.restoredNote = await until(notice, "the tab's note");
    seen.typed = await typeAtStart(config.rel);
    seen.said = await savedSaying(config.rel, () => session.save());
    await shot("gone_refused");
  },

  // `config.rel` typed into and its draft thrown away from Review; a key typed before the news of the
  // discard reaches the tab (held back) stays where it was typed, on the disk's text, and is saved.
  async key_after_a_discard() {
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("discard_external") });
    held.release();
    await openApp();
    await opened(config.rel);
    const typed = await typedAndMirrored(config.rel);
    await showView("review", "Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === 1, "the draft in Review");
    held.hold();
    await review.getByRole("button", { name: "Discard All" }).click();
    const dialog = ide().getByRole("dialog", { name: "Discard Drafts" });
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "Discard", exact: true }).click();
    await until(async () => (await review.locator(".review-message").innerText()) === "Discarded 1 draft.", "the discard");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("K");
    held.release();
    seen.typed = typed;
    seen.notice = await until(async () => { const text = await notice(); return text.startsWith("Changes discarded") && text; },
                              "the tab to take the discard");
    seen.text = await session.modelText(config.rel);
    seen.said = await savedSaying(config.rel, () => session.save());
  },

  // One character typed at the start of `config.rel` and saved with Ctrl+S.
  async typed_and_saved() {
    await openApp();
    await opened(config.rel);
    seen.note = await notice();
    seen.typed = await typeAtStart(config.rel);
    seen.said = await savedSaying(config.rel, () => session.save());
    await shot("saved");
  },
};

await session.run(scenarios);
