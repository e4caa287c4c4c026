// The code app's page following what changes under it, in headless Debian chromium, one scenario per
// run (see ide_support.mjs):   node follow_page.mjs <scenario> <config json>
// Files are changed in the page's own terminal, as a person changes them; the test kills the worker
// when a scenario asks ("kill").
import { readFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, editorText, openInTree, waitOpened, typeAtEnd, mirrored, mirrorAcks,
        tabDirty } = session;

const tab = (rel) => ide().locator(`.tab[data-path="${abs(rel)}"]`);
const row = (rel) => ide().locator(`.tree-row[data-rel="${rel}"]`);

// A command typed into the terminal, done once `done()` says so.
async function inTerminal(command, done, what) {
  await ide().locator(".terminal-host").click();
  await page.keyboard.type(command + "\n");
  await until(done, what);
}

async function editorStartsWith(text) {
  return until(async () => { const t = await editorText(); return t.startsWith(text) && t; },
               async () => `the editor to show ${JSON.stringify(text)}; it shows ${JSON.stringify(await editorText())}`);
}

const disk = (rel) => readFileSync(abs(rel), "utf8");

const scenarios = {
  // Two files open; the one in front changes on disk (sed, then a checkout): it shows the new text
  // at once; with unsaved edits it keeps them and says so, and they survive a reload; edits behind
  // another tab hear of it when their tab comes to the front.
  async editors_follow_disk() {
    await openApp();
    seen.watcher = await until(() => ide().locator("#explorer").getAttribute("data-watcher"), "the watcher mode");
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    await openInTree("src/notes.txt");
    await openInTree("README.md");
    await waitOpened("README.md");
    // Back to the first file through its row in the tree.
    await row("src/notes.txt").click();
    await waitOpened("src/notes.txt");
    await inTerminal("sed -i '1i X' src/notes.txt", () => disk("src/notes.txt").startsWith("X\n"), "sed's edit on disk");
    seen.afterSed = await editorStartsWith("X\none");
    seen.sedDirty = await tabDirty("src/notes.txt");
    seen.sedNotice = await ide().locator(".editor-notice").innerText();
    await shot("followed_sed");

    // The other file, through its tab, and a checkout of the branch where it differs.
    await tab("README.md").click();
    await waitOpened("README.md");
    await inTerminal("git checkout -q other", () => disk("README.md") === "# other\n", "the checkout on disk");
    seen.afterCheckout = await editorStartsWith("# other");
    seen.checkoutDirty = await tabDirty("README.md");
    await shot("followed_checkout");

    const acks = await mirrorAcks();
    await typeAtEnd("\nmine");
    await mirrored(acks);
    await inTerminal("sed -i '1i theirs' README.md", () => disk("README.md").startsWith("theirs\n"), "sed's edit on disk");
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: WAIT });
    seen.bar = await bar.innerText();
    seen.kept = await editorText();
    seen.keptDirty = await tabDirty("README.md");
    await shot("conflict_at_once");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("README.md");
    seen.afterReload = await until(async () => { const t = await editorText(); return t.includes("mine") && t; },
                                   "the edits after the reload");
    seen.reloadDirty = await tabDirty("README.md");
    seen.disk = disk("README.md");

    // Edits in a tab behind another one, the file changed meanwhile: the conflict shows as it comes
    // to the front.
    await tab("src/notes.txt").click();
    await waitOpened("src/notes.txt");
    const before = await mirrorAcks();
    await typeAtEnd("later");
    await mirrored(before);
    await tab("README.md").click();
    await waitOpened("README.md");
    await inTerminal("sed -i '1i Z' src/notes.txt", () => disk("src/notes.txt").startsWith("Z\n"), "sed's edit on disk");
    await tab("src/notes.txt").click();
    await waitOpened("src/notes.txt");
    await bar.waitFor({ timeout: WAIT });
    seen.behindBar = await bar.innerText();
    seen.behindKept = await editorText();
    await shot("conflict_behind");
  },

  // Open folders, the worker killed (and a file made meanwhile): once it is back, they list their
  // files again.
  async folders_after_restart() {
    await openApp();
    await row("src").click();
    await row("src/deep").click();
    await row("src/deep/inner.txt").waitFor({ timeout: WAIT });
    await session.workerKilled();
    const shown = () => ide().locator(".tree-row[data-rel]").evaluateAll((rows) => rows.map((node) => node.dataset.rel));
    seen.rows = await until(async () => { const rels = await shown(); return rels.includes("src/deep/later.txt") && rels; },
                            async () => "the open folders' files after the restart; the tree shows " + JSON.stringify(await shown()));
    seen.expanded = await ide().locator('.tree-row[aria-expanded="true"]').evaluateAll((rows) => rows.map((node) => node.dataset.rel));
    await shot("folders_after_restart");
  },
};

await session.run(scenarios);
