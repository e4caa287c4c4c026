// Files whose bytes are not UTF-8 text in the code app's editor, in headless Debian chromium: the tab
// is read-only and says why, and no way of saving writes its text over the bytes (Ctrl+S, Overwrite
// in the conflict bar, Review's Save All, Play and its "Save and Run"); one scenario per run (see
// ide_support.mjs):   node non_utf8_page.mjs <scenario> <config json>
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, openInTree, waitOpened, typeAtEnd, mirrored, mirrorAcks, save } = session;

const notice = () => ide().locator(".editor-notice").innerText();
const bar = (kind) => ide().locator(`.editor-bar[data-kind=${kind}]`);

async function noticeSaying(pattern) {
  return until(async () => { const text = await notice(); return pattern.test(text) && text; },
               async () => "a notice like " + pattern + ", saw " + JSON.stringify(await notice()));
}

async function barText(kind) {
  await bar(kind).waitFor({ timeout: WAIT });
  return bar(kind).locator("span").first().innerText();
}

// Whether the editor in front takes no typing.
async function readOnly() {
  return session.ideFrame().evaluate(() => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
    return view.getOption(globalThis.monaco.editor.EditorOption.readOnly);
  });
}

async function opened(rel) {
  await openInTree(rel);
  await waitOpened(rel);
}

async function showView(title) {
  const tab = ide().getByRole("tab", { name: title, exact: true });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

async function play() {
  await ide().getByRole("toolbar", { name: "Editor actions" }).getByRole("button", { name: "Run", exact: true }).click();
}

const runStatus = () => ide().locator('#status-bar [data-part="run"]').innerText();

const scenarios = {
  // Opened, typed into and saved with Ctrl+S; then another window's draft of it saved from Review.
  async read_only() {
    await openApp();
    await opened("bin.dat");
    seen.note = await noticeSaying(/UTF-8/);
    seen.readOnly = await readOnly();
    const before = await session.modelText("bin.dat");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.type("typed");
    await save();
    seen.saveBar = await barText("error");
    seen.typedIn = (await session.modelText("bin.dat")) !== before;
    await shot("read_only");
    await opened("latin.txt");
    seen.latinNote = await noticeSaying(/UTF-8/);
    seen.latinText = await session.modelText("latin.txt");
    seen.latinReadOnly = await readOnly();
    // A text file beside them is edited as ever.
    await opened("notes.txt");
    seen.notesReadOnly = await readOnly();
    seen.notesNote = await notice();

    await session.ask("draft");
    await showView("Review");
    const review = ide().locator("#review");
    await until(async () => Number(await review.getAttribute("data-count")) === 1, "the draft in Review");
    await review.getByRole("button", { name: "Save All" }).click();
    seen.reviewRefusal = await until(async () => {
      const refusal = review.locator(".review-refusal");
      return (await refusal.count()) && (await refusal.innerText());
    }, "Review's refusal");
    seen.reviewMessage = await review.locator(".review-message").innerText();
    await shot("review_refused");
  },

  // A text file edited here is replaced on disk by bytes that are not UTF-8 text: Overwrite is refused.
  async overwrite() {
    await openApp();
    await opened("notes.txt");
    const acks = await mirrorAcks();
    await typeAtEnd("mine\n");
    await mirrored(acks);
    await session.ask("latin bytes");
    seen.conflict = await barText("conflict");
    // The disk's news may come twice (the worker's, the watcher's): each asks again, so what the
    // answer said is read as it is said.
    await session.ideFrame().evaluate(() => {
      const node = document.querySelector(".editor-bar");
      globalThis.barsSaid = [];
      new MutationObserver(() => globalThis.barsSaid.push(node.dataset.kind + ": " + (node.firstChild ? node.firstChild.textContent : "")))
        .observe(node, { childList: true, attributes: true });
    });
    await bar("conflict").getByRole("button", { name: "Overwrite" }).click();
    seen.overwriteBar = await until(async () => (await session.ideFrame().evaluate(() => globalThis.barsSaid))
      .find((text) => text.startsWith("error: ")), "the answer to Overwrite");
    seen.note = await noticeSaying(/UTF-8/);
    seen.readOnly = await readOnly();
    await shot("overwrite_refused");
  },

  // Play of a file its profile runs, saved before the run: with nothing typed into it, it runs as it is;
  // with a draft of it kept, "Save and Run" is refused.
  async play() {
    await openApp();
    await opened("cafe.py");
    await noticeSaying(/UTF-8/);
    await play();
    const pane = ide().locator('.run-pane[data-profile="cafe"]');
    seen.ranStatus = await until(async () => {
      const state = (await pane.count()) ? await pane.locator(".run-state").innerText() : "";
      return state.startsWith("Exited") && state;
    }, "the run of cafe.py to end");
    seen.ranOutput = (await pane.locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
    await opened("kept.py");
    seen.keptNote = await noticeSaying(/UTF-8/);
    await play();
    const dialog = ide().getByRole("dialog", { name: "Save drafts before running?" });
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "Save and Run", exact: true }).click();
    seen.refused = await until(async () => { const text = await runStatus(); return /UTF-8/.test(text) && text; },
                               async () => "the run refused, saw " + JSON.stringify(await runStatus()));
    await shot("play_refused");
  },
};

await session.run(scenarios);
