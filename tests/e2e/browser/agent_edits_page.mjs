// Edits an agent in a sidebar app proposes, reviewed in the code app's editor in headless Debian
// chromium: shown as changes in the open file, accepted and rejected one by one, followed by a second
// window and kept over a reload; one scenario per run (see ide_support.mjs):
//   node agent_edits_page.mjs <scenario> <config json>
import { readFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, openInTree, waitOpened, mirrored, mirrorAcks, save } = session;
const REL = "src/app.py";

const zones = (on = page) => ide(on).locator(".editor-host .agent-edit-zone");
const bar = (on = page) => ide(on).getByRole("toolbar", { name: "Agent edits" });
const button = (name, on = page) => ide(on).getByRole("button", { name, exact: true });

// The editor's text and what its review shows: the bar's words and each zone's title and lines.
async function review(on = page) {
  const frame = session.ideFrame(on);
  const text = await frame.evaluate(() => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
    return view.getModel().getValue();
  });
  const shown = await bar(on).isVisible();
  return {
    text,
    bar: shown ? (await bar(on).locator(".agent-edits-count").innerText()).trim() : null,
    zones: await zones(on).evaluateAll((nodes) => nodes.map((node) => ({
      title: node.getAttribute("aria-label"), id: node.dataset.editId,
      lines: node.querySelector(".agent-edit-new") ? node.querySelector(".agent-edit-new").textContent : null }))),
    marked: await ide(on).locator(".editor-host .view-overlays .agent-edit-old-line").count(),
  };
}

// The review shows `count` edits, each with its lines marked (every edit here changes one line).
async function zoneCount(count, on = page, what = "") {
  const marks = () => ide(on).locator(".editor-host .view-overlays .agent-edit-old-line").count();
  await until(async () => (await zones(on).count()) === count && (await marks()) === count &&
                          (await bar(on).isVisible()) === count > 0,
              async () => `${count} agent edits ${what}, saw ${JSON.stringify(await review(on))}`);
}

const scenarios = {
  // Two edits published to an open file: both shown in two windows and after a reload; the first
  // accepted with the mouse, the second rejected with the keyboard; a save writes what was accepted.
  async review_two_edits() {
    await openApp();
    await openInTree(REL);
    await waitOpened(REL);
    await session.ask("publish");
    await zoneCount(2, page, "after the publish");
    seen.published = await review();
    await shot("agent_edits_pending");

    const other = await session.newPage();
    await openApp(other);
    await ide(other).locator(`.tab[data-path="${abs(REL)}"]`).click();
    await waitOpened(REL, other);
    await zoneCount(2, other, "in the second window");
    seen.otherPublished = await review(other);

    await page.reload();
    await session.ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened(REL);
    await zoneCount(2, page, "after a reload");
    seen.reloaded = await review();

    const acks = await mirrorAcks();
    await button("Accept agent edit 1 of 2").click();
    await zoneCount(1, page, "after the accept");
    await mirrored(acks);
    seen.accepted = await review();
    seen.acceptedDirty = await session.tabDirty(REL);
    seen.acceptedDisk = readFileSync(abs(REL), "utf8");
    await zoneCount(1, other, "in the second window after the accept");
    seen.otherAccepted = await review(other);

    await page.reload();
    await session.ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened(REL);
    await zoneCount(1, page, "after a reload that follows the accept");
    seen.reloadedAccepted = await review();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.emulateMedia({ colorScheme: "dark" });
    await shot("agent_edits_one_left_dark");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: "light" });

    // The keyboard: the bar's Next puts it on the edit's Accept, Tab on its Reject.
    await button("Next Agent Edit").click();
    const focusedLabel = () => session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    seen.focused = await until(async () => { const label = await focusedLabel(); return /^Accept agent edit/.test(label) && label; },
                               async () => "the keyboard on the edit, saw it on " + await focusedLabel());
    await page.keyboard.press("Tab");
    seen.tabbed = await session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    await page.keyboard.press("Enter");
    await zoneCount(0, page, "after the reject");
    seen.rejected = await review();
    await zoneCount(0, other, "in the second window after the reject");
    seen.otherRejected = await review(other);

    await ide().locator(".editor-host .view-lines").click();
    await save();
    await until(async () => (await session.tabDirty(REL)) === "false", "the accepted edit to be saved");
    seen.savedDisk = readFileSync(abs(REL), "utf8");
    await shot("agent_edits_done");
  },

  // An edit accepted in a window that is closed before the decision's answer reaches it: the draft
  // holds the accepted text, which the next window shows, and the edit is no longer to review.
  async accept_then_close() {
    const held = await session.holdPackets({ fromWorker: (text) => /^4(2|5\d+-)\/rpc\/editor,/.test(text) && text.includes("recorded") });
    await openApp();
    await openInTree(REL);
    await waitOpened(REL);
    await session.ask("publish");
    await zoneCount(1, page, "after the publish");
    await button("Accept agent edit 1 of 1").click();
    await until(() => held.heldCount() > 0, "the decision's answer");
    await page.close();
    held.release();

    const other = await session.newPage();
    await openApp(other);
    await ide(other).locator(`.tab[data-path="${abs(REL)}"]`).click();
    await waitOpened(REL, other);
    await zoneCount(0, other, "in the next window");
    seen.next = await review(other);
    seen.nextDirty = await session.tabDirty(REL, other);
    seen.disk = readFileSync(abs(REL), "utf8");
    await session.shotSizesAndThemes("agent_edit_accepted_then_closed", other);
  },
};

await session.run(scenarios);
