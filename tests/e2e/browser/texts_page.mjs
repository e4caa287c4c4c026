// What the IDE page says, checked against what is so, in headless Debian chromium, one scenario per
// run (see ide_support.mjs):   node texts_page.mjs <scenario> <config json>
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, openApp, abs, config } = session;

// What Problems and the status bar say: the files listed with their errors, and the bar's count.
async function problemsSaid() {
  const files = await ide().locator("#problems .problem-file").evaluateAll((nodes) => Object.fromEntries(nodes.map((node) =>
    [node.dataset.path, node.querySelectorAll('.problem[data-severity="error"]').length])));
  return { files, empty: await ide().locator("#problems .problems-empty").isVisible(),
           status: await ide().locator('#status-bar [data-part="problems"]').getAttribute("aria-label") };
}

async function showView(name) {
  const tab = ide().locator("#activity").getByRole("tab", { name });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

const scenarios = {
  // The files of config.bad open in tabs, then another in front; after a reload Problems counts the
  // errors of every open tab, not only of the one shown.
  async problems_after_reload() {
    await openApp();
    for (const rel of [...config.bad, config.front]) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
    }
    // Every file listed, and the status bar counting what the list does.
    const all = (said) => config.bad.every((rel) => said.files[abs(rel)] > 0) &&
      said.status.startsWith(`Problems: ${Object.values(said.files).reduce((sum, count) => sum + count, 0)} error`);
    await until(async () => all(await problemsSaid()), "the problems of every file");
    seen.before = await problemsSaid();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(config.front);
    await ide().getByRole("tab", { name: "Problems" }).click();
    // Each tab's errors come as its language worker checks it: a while, on a loaded machine.
    await until(async () => { const said = await problemsSaid(); return all(said); },
                "the problems after the reload", 30_000).catch(() => {});
    seen.after = await problemsSaid();
  },

  // A tab another window opens shows here unread: Problems names it as not checked yet (its errors are
  // not known), and once it is shown here its errors are listed and the note goes.
  async problems_of_an_unread_tab() {
    await openApp();
    await session.openInTree(config.front);
    await session.waitOpened(config.front);
    await ide().getByRole("tab", { name: "Problems" }).click();
    const other = await session.newPage();
    await openApp(other);
    await session.openInTree(config.bad, other);
    await session.waitOpened(config.bad, other);
    const tab = ide().locator(`.tab[data-path="${abs(config.bad)}"]`);
    await tab.waitFor({ timeout: WAIT });
    await ide().getByRole("tab", { name: "Problems" }).click();
    const note = ide().locator("#problems .problems-unchecked");
    seen.unchecked = await until(async () => (await note.isVisible()) && await note.innerText(), "the unread tab's note");
    seen.emptySaid = await ide().locator("#problems .problems-empty").innerText();
    await tab.click();
    await session.waitOpened(config.bad);
    await until(async () => (await problemsSaid()).files[abs(config.bad)] > 0, "the unread tab's problems once shown");
    seen.noteAfter = await note.isVisible();
  },

  // A run whose program a signal ended says so, on its tab and in the Run view; the Run view's word
  // that a profile stopped goes once it runs again.
  async run_texts() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await showView("Run");
    const run = ide().locator("#run");
    await run.getByRole("button", { name: "Run killed" }).click();
    const state = ide().locator('.run-pane[data-profile="killed"] .run-state');
    seen.killed = { tab: await until(async () => { const text = await state.innerText().catch(() => ""); return /^(Exited|Ended)/.test(text) && text; },
                                     "the end of killed") };
    const listed = run.locator('.run-profile[data-profile="killed"] .run-profile-state');
    seen.killed.view = await until(async () => { const text = await listed.innerText(); return /^(exited|ended)/.test(text) && text; },
                                   "the Run view's state of killed");

    await run.getByRole("button", { name: "Run sleeper" }).click();
    await run.getByRole("button", { name: "Stop sleeper" }).click();
    const message = run.locator(".run-message");
    seen.stopped = await until(async () => { const text = await message.innerText(); return text && text; }, "the stop said");
    await run.getByRole("button", { name: "Run sleeper" }).click();
    await run.locator('.run-profile[data-profile="sleeper"][data-state="running"]').waitFor({ timeout: WAIT });
    seen.runningAgain = await message.innerText();
    await run.getByRole("button", { name: "Stop sleeper" }).click();
  },
};

await session.run(scenarios);
