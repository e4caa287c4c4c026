// The IDE page's source control (the Source Control, History and Review views, the editor's diffs) in
// headless Debian chromium, one scenario per run (see ide_support.mjs):   node scm_page.mjs <scenario> <config json>
// The pytest side prepares the repository and checks what each scenario did with the git CLI.
import { readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, editorText, openInTree, waitOpened, typeAtEnd, mirrored,
        mirrorAcks, tabDirty, gutter, save } = session;

const scm = (on = page) => ide(on).locator("#scm");
const row = (group, rel, on = page) => scm(on).locator(`.scm-group[data-group="${group}"] li[data-path="${rel}"]`);
const message = (on = page) => scm(on).locator(".scm-message");

async function showView(title, on = page) {
  const tab = ide(on).getByRole("tab", { name: title, exact: true });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

// The view by its key, as a person opens it.
async function openScm(on = page) {
  // Chromium keeps Ctrl+Shift+G for itself while nothing in the page has the focus.
  await ide(on).locator("#activity button").first().focus();
  await on.keyboard.press("Control+Shift+G");
  await scm(on).waitFor({ state: "visible", timeout: WAIT });
  await until(async () => (await scm(on).getAttribute("data-state")) === "ready", "the Source Control view");
}

// The texts of the open diff tab whose key is `key`: its left side, and its right side (a file's buffer
// when the right side is editable).
async function diffTexts(key, on = page) {
  await ide(on).locator(`#editor[data-active-tab="${key}"] .editor-diff-host:not([hidden])`).waitFor({ timeout: WAIT });
  return ideFrame(on).evaluate((wanted) => {
    const models = globalThis.monaco.editor.getModels();
    const side = (name) => models.find((model) => model.uri.scheme === "diff" && model.uri.path.startsWith(`/${wanted}/${name}/`));
    const original = side("original");
    const modified = side("modified");
    return { original: original ? original.getValue() : null, modified: modified ? modified.getValue() : null };
  }, key);
}

async function fileModelText(path, on = page) {
  return ideFrame(on).evaluate((wanted) => {
    const model = globalThis.monaco.editor.getModels().find((one) => one.uri.scheme === "file" && one.uri.path === wanted);
    return model ? model.getValue() : null;
  }, path);
}

async function messageText(on = page) {
  return until(async () => (await message(on).isVisible()) && (await message(on).innerText()), "a message in Source Control");
}

async function messageMatching(pattern, on = page) {
  return until(async () => {
    const text = (await message(on).isVisible()) ? await message(on).innerText() : "";
    return pattern.test(text) && text;
  }, "a message like " + pattern);
}

async function editAndSave(rel, text) {
  await showView("Explorer");
  await openInTree(rel);
  await waitOpened(rel);
  await typeAtEnd(text);
  await save();
  await until(async () => (await tabDirty(rel)) === "false", rel + " saved");
}

async function answerDialog(title, button) {
  const dialog = ide().getByRole("dialog", { name: title });
  await dialog.waitFor({ timeout: WAIT });
  await dialog.getByRole("button", { name: button, exact: true }).click();
}

async function prompt(title, label, value, button) {
  const dialog = ide().getByRole("dialog", { name: title });
  await dialog.waitFor({ timeout: WAIT });
  await dialog.getByRole("textbox", { name: label }).fill(value);
  await dialog.getByRole("button", { name: button, exact: true }).click();
}

async function commitWith(text) {
  const box = scm().getByRole("textbox", { name: "Commit message" });
  await box.fill(text);
  await box.press("Control+Enter");
}

async function historyRows(on = page) {
  return ide(on).locator("#history .history-row").evaluateAll((rows) => rows.map((one) => one.dataset.commit));
}

// The History view scrolled to its end until its list is complete; answers how many pages it took.
async function scrollThroughHistory() {
  const view = ide().locator("#history");
  let pages = 1;
  while ((await view.getAttribute("data-complete")) !== "true") {
    const before = Number(await view.getAttribute("data-count"));
    await view.evaluate((node) => { node.scrollTop = node.scrollHeight; });
    await until(async () => Number(await view.getAttribute("data-count")) > before ||
                            (await view.getAttribute("data-complete")) === "true", "the next page");
    pages++;
  }
  return pages;
}

// Add Remote in the view, with the remote's name and URL; answers the view's message.
async function addRemote(name, url) {
  await scm().getByRole("button", { name: "Add Remote", exact: true }).click();
  await prompt("Add Remote", "Remote name", name, "Next");
  await prompt("Add Remote", "Remote URL", url, "Add");
  return messageMatching(new RegExp(name));
}

// A palette command that asks for the remote ("Git: Fetch From…"); answers the remote's row.
async function askingCommand(command, remote) {
  await session.runCommand(command);
  const option = ide().getByRole("option", { name: new RegExp("^" + remote) });
  await option.waitFor({ timeout: WAIT });
  return option;
}

// The branch picker opened from the view, `typed` typed in it, and its Create new branch… chosen.
async function createFromPicker(typed) {
  await scm().getByRole("button", { name: "Branch", exact: true }).click();
  await ide().getByRole("combobox", { name: "Branch" }).waitFor({ timeout: WAIT });
  await page.keyboard.type(typed);
  await ide().getByRole("option", { name: "Create new branch…" }).click();
}

// The view's Fetch, Pull or Push button: whether the verb asked for a remote, `remote` picked if it
// did, and what the view said. A verb that did not ask has ended when the view reads the status again.
const listings = async () => Number(await scm().getAttribute("data-listings"));
const SAID = { Fetch: /^Fetched |^Fetch failed/, Pull: /^Pulled from |^Pull failed/, Push: /^Pushed to |^Push failed/ };

async function syncVerb(verb, remote) {
  const listed = await listings();
  await scm().getByRole("button", { name: verb, exact: true }).click();
  const asked = ide().getByRole("combobox", { name: verb + " remote" });
  const outcome = await until(async () => {
    if (await asked.count()) return "asked";
    const text = (await message().isVisible()) ? await message().innerText() : "";
    return (await listings()) > listed && SAID[verb].test(text) && text;
  }, verb + "'s outcome");
  if (outcome !== "asked") return { asked: false, said: outcome };
  await shot("asked_" + verb);
  await ide().getByRole("option", { name: remote }).click();
  const text = await messageMatching(SAID[verb]);
  await until(async () => (await listings()) > listed, "the status read after " + verb);
  return { asked: true, said: text };
}

const scenarios = {
  // Two files edited and saved; one staged from the view shows its staged diff and is committed; the
  // other is discarded, and its open editor shows the committed text again.
  async stage_commit_discard() {
    await openApp();
    await editAndSave("a.txt", "a staged line\n");
    await editAndSave("b.txt", "a line to discard\n");
    await openScm();
    await row("changes", "b.txt").waitFor({ timeout: WAIT });
    await scm().getByRole("button", { name: "Stage All", exact: true }).click();
    await row("staged", "b.txt").waitFor({ timeout: WAIT });
    seen.stagedAll = await scm().locator('.scm-group[data-group="staged"] li').evaluateAll((rows) => rows.map((one) => one.dataset.path));
    await scm().getByRole("button", { name: "Unstage All", exact: true }).click();
    await row("changes", "b.txt").waitFor({ timeout: WAIT });
    await row("changes", "a.txt").getByRole("button", { name: "Stage", exact: true }).click();
    await row("staged", "a.txt").waitFor({ timeout: WAIT });
    seen.groupsAfterStage = await scm().locator(".scm-group").evaluateAll((groups) => groups.map((group) =>
      [group.dataset.group, [...group.querySelectorAll("li")].map((li) => li.dataset.path)]));
    await shot("staged");
    await row("staged", "a.txt").locator(".scm-open").click();
    seen.stagedDiff = await diffTexts("staged:" + abs("a.txt"));
    await shot("staged_diff");
    await commitWith("Stage one file\n\nfrom the page");
    seen.committed = await messageMatching(/^Committed/);
    await until(async () => (await scm().locator('.scm-group[data-group="staged"]').count()) === 0, "nothing staged");
    await row("changes", "b.txt").locator(".scm-open").click();
    seen.workingDiff = await diffTexts("changes:" + abs("b.txt"));
    seen.workingDiff.modified = await fileModelText(abs("b.txt"));
    await row("changes", "b.txt").getByRole("button", { name: "Discard", exact: true }).click();
    await answerDialog("Discard Changes", "Discard");
    await row("changes", "b.txt").waitFor({ state: "detached", timeout: WAIT });
    seen.bufferAfterDiscard = await until(async () => {
      const text = await fileModelText(abs("b.txt"));
      return !text.includes("discard") && text;
    }, "the open editor to follow the discard");
    seen.diskAfterDiscard = readFileSync(abs("b.txt"), "utf8");
    seen.changesAfterDiscard = await scm().locator(".scm-row").count();
    await shot("discarded");
  },

  // Staged files taken out of the index one by one from their rows: a modified file goes back to the
  // changes, a new one to the untracked files.
  async unstage_rows() {
    const groups = () => scm().locator(".scm-group").evaluateAll((all) => all.map((group) =>
      [group.dataset.group, [...group.querySelectorAll("li")].map((li) => li.dataset.path)]));
    await openApp();
    await openScm();
    await row("staged", "new.txt").waitFor({ timeout: WAIT });
    seen.before = await groups();
    await row("staged", "a.txt").getByRole("button", { name: "Unstage", exact: true }).click();
    await row("changes", "a.txt").waitFor({ timeout: WAIT });
    await row("staged", "new.txt").getByRole("button", { name: "Unstage", exact: true }).click();
    await row("untracked", "new.txt").waitFor({ timeout: WAIT });
    seen.after = await groups();
    await shot("unstaged_rows");
  },

  // A commit with nothing staged asks first; the author is git's, or a sentence says whose it is.
  async commit_asks_to_stage() {
    await openApp();
    await editAndSave("a.txt", "unstaged\n");
    await openScm();
    await row("changes", "a.txt").waitFor({ timeout: WAIT });
    await scm().getByRole("textbox", { name: "Commit message" }).fill("Everything at once");
    await scm().getByRole("button", { name: "Commit", exact: true }).click();
    await answerDialog("Nothing Staged", "Stage All and Commit");
    seen.committed = await messageMatching(/^Committed/);
    await commitWith("Nothing left");
    seen.nothing = await messageMatching(/nothing to commit/);
  },

  // A branch made from the view and the status bar's control, a commit on it, pushed as a job.
  async branch_and_push() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Branch", exact: true }).click();
    await ide().getByRole("option", { name: "Create new branch…" }).click();
    await prompt("Create Branch", "Branch name", "feature", "Create");
    seen.created = await messageMatching(/feature/);
    seen.statusBarBranch = await until(async () => {
      const text = await ide().locator('#status-bar [data-part="branch"]').innerText();
      return text.includes("feature") && text;
    }, "the status bar to show the new branch");
    await editAndSave("a.txt", "on the feature branch\n");
    await openScm();
    await row("changes", "a.txt").getByRole("button", { name: "Stage", exact: true }).click();
    await row("staged", "a.txt").waitFor({ timeout: WAIT });
    await commitWith("Work on feature");
    await messageMatching(/^Committed/);
    await scm().getByRole("button", { name: "Push", exact: true }).click();
    seen.pushed = await messageMatching(/Pushed to origin|failed/);
    await shot("pushed");
    // The status bar's Branch lists local and remote branches; main is checked out from there.
    await ide().locator("#status-bar").getByRole("button", { name: "Branch" }).click();
    await ide().getByRole("option", { name: "origin/feature" }).waitFor({ timeout: WAIT });
    seen.branches = await ide().locator(".pick-row .pick-label").allInnerTexts();
    await ide().getByRole("option", { name: "main", exact: true }).click();
    seen.checkedOut = await messageMatching(/Checked out main|Could not/);
    seen.bufferOnMain = await until(async () => {
      const text = await fileModelText(abs("a.txt"));
      return !text.includes("feature") && text;
    }, "the open editor to follow the checkout");
  },

  // Untracked files: one staged as a new file, the other deleted once the person agrees. A file deleted
  // on disk opens as its last text against nothing and is brought back by Discard.
  async untracked_and_deleted() {
    await openApp();
    await openScm();
    await row("untracked", "new2.txt").waitFor({ timeout: WAIT });
    seen.deletedStatus = await row("changes", "c.txt").getAttribute("data-status");
    await row("changes", "c.txt").locator(".scm-open").click();
    seen.deletedDiff = await diffTexts("deleted:" + abs("c.txt"));
    await row("changes", "c.txt").getByRole("button", { name: "Discard", exact: true }).click();
    await answerDialog("Discard Changes", "Discard");
    await row("changes", "c.txt").waitFor({ state: "detached", timeout: WAIT });
    await row("untracked", "new1.txt").getByRole("button", { name: "Stage", exact: true }).click();
    await row("staged", "new1.txt").waitFor({ timeout: WAIT });
    seen.stagedStatus = await row("staged", "new1.txt").getAttribute("data-status");
    await row("untracked", "new2.txt").getByRole("button", { name: "Discard", exact: true }).click();
    const dialog = ide().getByRole("dialog", { name: "Discard Changes" });
    await dialog.waitFor({ timeout: WAIT });
    seen.question = await dialog.locator("p").first().innerText();
    await dialog.getByRole("button", { name: "Delete", exact: true }).click();
    await row("untracked", "new2.txt").waitFor({ state: "detached", timeout: WAIT });
    seen.groups = await scm().locator(".scm-group").evaluateAll((groups) => groups.map((group) =>
      [group.dataset.group, [...group.querySelectorAll("li")].map((li) => li.dataset.path)]));
  },

  // Files changed outside in folders the tree has not opened, then one at the root: Source Control
  // lists each and the status bar counts them, without a Refresh.
  async outside_edits() {
    await openApp();
    await openScm();
    const count = ide().locator('#status-bar [data-part="changes"]');
    const shown = async () => ({
      changes: await scm().locator('.scm-group[data-group="changes"] li').evaluateAll((rows) => rows.map((one) => one.dataset.path)),
      count: await count.innerText() });
    const listed = (wanted) => until(async () => { const now = await shown(); return now.changes.length === wanted && now; },
                                     async () => `${wanted} changes listed, not ${JSON.stringify(await shown())}`);
    seen.before = await shown();
    seen.folded = await ide().locator('.tree-row[data-rel="pkg"]').getAttribute("aria-expanded");
    await session.ask("nested");
    seen.nested = await listed(2);
    await session.ask("root");
    seen.root = await listed(3);
    await shot("outside_edits");
  },

  // A folder without git: the view says so instead of listing anything.
  async no_repository() {
    await openApp();
    await ide().locator("#activity button").first().focus();
    await page.keyboard.press("Control+Shift+G");
    await until(async () => (await scm().getAttribute("data-state")) === "no-repository", "the view to read the folder");
    seen.text = await scm().locator(".scm-empty").innerText();
    seen.rows = await scm().locator(".scm-row").count();
  },

  // A dirty tree refuses a checkout that would overwrite it, and the refusal is a sentence.
  async checkout_refused() {
    await openApp();
    await editAndSave("a.txt", "uncommitted\n");
    await openScm();
    await scm().getByRole("button", { name: "Branch", exact: true }).click();
    await ide().getByRole("option", { name: "other", exact: true }).click();
    seen.refusal = await messageMatching(/Could not check out other/);
    seen.role = await message().getAttribute("role");
  },

  // Fetch first: the view says how far behind the branch is; the pull then brings the commit.
  async pull() {
    await openApp();
    await openScm();
    seen.syncBefore = await scm().locator(".scm-sync").innerText();
    await scm().getByRole("button", { name: "Fetch", exact: true }).click();
    seen.fetched = await messageMatching(/Fetched origin|failed/);
    seen.syncFetched = await until(async () => (await scm().locator(".scm-sync").innerText()) || false, "the distance from upstream");
    seen.syncTitle = await scm().locator(".scm-sync").getAttribute("title");
    await scm().getByRole("button", { name: "Pull", exact: true }).click();
    seen.pulled = await messageMatching(/Pulled from origin|failed/);
    seen.syncPulled = await until(async () => (await scm().locator(".scm-sync").innerText()) === "" && "even", "no distance left");
    await shot("pulled");
  },

  // A merge that stopped on a conflict: the file is listed as one, opens against HEAD, and staging it
  // marks it resolved.
  async conflicts() {
    await openApp();
    await openScm();
    await row("conflicts", "a.txt").waitFor({ timeout: WAIT });
    seen.groups = await scm().locator(".scm-group").evaluateAll((groups) => groups.map((group) =>
      [group.dataset.group, [...group.querySelectorAll("li")].map((li) => li.dataset.path)]));
    await row("conflicts", "a.txt").locator(".scm-open").click();
    seen.diff = await diffTexts("changes:" + abs("a.txt"));
    seen.diff.modified = await fileModelText(abs("a.txt"));
    await shot("conflicts");
    // Its markers are still in: Stage asks, from Cancel, and Enter keeps the conflict.
    const stageButton = () => row("conflicts", "a.txt").getByRole("button", { name: "Stage", exact: true });
    const question = ide().getByRole("dialog", { name: "Stage with Conflict Markers" });
    await stageButton().click();
    await question.waitFor({ timeout: WAIT });
    seen.question = await question.locator("p").first().innerText();
    seen.focused = await ide().locator(":focus").innerText();
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached", timeout: WAIT });
    seen.keptAfterCancel = await row("conflicts", "a.txt").count();
    await stageButton().click();
    await answerDialog("Stage with Conflict Markers", "Stage anyway");
    await row("staged", "a.txt").waitFor({ timeout: WAIT });
    seen.conflictsLeft = await scm().locator('.scm-group[data-group="conflicts"]').count();
    seen.merging = await until(async () => {
      const text = await scm().locator(".scm-merge").innerText();
      return /still has conflicts/.test(text) && text;
    }, "the staged file with markers counted as not resolved");
  },

  // A merge stopped on conflicts of every kind: the view says the merge is in progress and what is left,
  // each conflict row its kind, the commit box holds the merge's message, and once each is staged Commit
  // (from the keyboard) concludes the merge.
  async merge_in_progress() {
    await openApp();
    await openScm();
    const merge = scm().locator(".scm-merge");
    const conflictRows = scm().locator('.scm-group[data-group="conflicts"] li');
    await until(async () => (await merge.isVisible()) && (await conflictRows.count()) === config.conflicts,
                "the merge and its conflicts");
    seen.merging = await merge.innerText();
    seen.kinds = await conflictRows.evaluateAll((rows) => rows.map((one) =>
      [one.dataset.path, one.querySelector(".scm-conflict-kind").textContent]));
    const box = scm().getByRole("textbox", { name: "Commit message" });
    seen.box = await box.inputValue();
    await session.shotSizesAndThemes("merge_in_progress");
    while (await conflictRows.count()) {
      const count = await conflictRows.count();
      await conflictRows.first().getByRole("button", { name: "Stage", exact: true }).click();
      await until(async () => (await conflictRows.count()) < count, "a conflict staged");
    }
    seen.resolved = await until(async () => {
      const text = await merge.innerText();
      return /every conflict/.test(text) && text;
    }, "every conflict resolved");
    await box.focus();
    await page.keyboard.press("Control+Enter");
    seen.committed = await messageMatching(/Committed|Not committed/);
    await until(async () => await merge.isHidden(), "the merge concluded");
    seen.boxAfter = await box.inputValue();
  },

  // A merge stopped on a conflict in a terminal while the view is shown: the row comes, and Enter on it
  // opens the file with its markers against HEAD, whether the file has a tab or not, read or not yet.
  async conflict_made_meanwhile() {
    await openApp();
    // "front": the file's tab is open; "behind": it came back with a reload behind another tab, unread;
    // "elsewhere": another window opened it, and this one has its tab behind its own, unread.
    if (config.opened === "elsewhere") {
      await openInTree("b.txt");
      await waitOpened("b.txt");
      const other = await session.newPage();
      await openApp(other);
      await openInTree(config.path, other);
      await ide().locator(`.tab[data-path="${abs(config.path)}"]`).waitFor({ timeout: WAIT });
    } else if (config.opened) {
      await openInTree(config.path);
      await waitOpened(config.path);
    }
    if (config.opened === "behind") {
      await openInTree("b.txt");
      await waitOpened("b.txt");
      await page.reload();
      await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
      await ide().locator(`.tab[data-path="${abs(config.path)}"]`).waitFor({ timeout: WAIT });
    }
    await openScm();
    await session.ask("merge");
    const conflicted = row("conflicts", config.path);
    await conflicted.waitFor({ timeout: WAIT });
    await conflicted.locator(".scm-open").focus();
    await page.keyboard.press("Enter");
    seen.diff = await until(async () => {
      const text = (await message().isVisible()) ? await message().innerText() : "";
      if (text) return { message: text };
      const shown = await ide().locator(`#editor[data-active-tab="changes:${abs(config.path)}"] .editor-diff-host:not([hidden])`).count();
      return shown && diffTexts("changes:" + abs(config.path));
    }, "the conflict opened");
    if (!seen.diff.message) seen.diff.modified = await fileModelText(abs(config.path));
    await session.shotSizesAndThemes("conflict_made_meanwhile");
  },

  // A merge whose both sides renamed a file leaves the old path in conflict and on neither side: Enter
  // on its row says so and opens no tab of a file that is not there; Stage resolves it.
  async conflict_gone_from_disk() {
    await openApp();
    await openScm();
    await session.ask("merge");
    const conflicted = row("conflicts", config.path);
    await conflicted.waitFor({ timeout: WAIT });
    await conflicted.locator(".scm-open").focus();
    await page.keyboard.press("Enter");
    seen.said = await messageMatching(/not on disk/);
    seen.tabs = await ide().locator(".tabs .tab").count();
    await session.shotSizesAndThemes("conflict_gone_from_disk");
    await conflicted.getByRole("button", { name: "Stage", exact: true }).click();
    await until(async () => (await conflicted.count()) === 0, "the conflict staged");
  },

  // A fetch or pull from a slow remote runs as a job: the job's own progress (its message and its
  // count of objects) reaches the view, and Cancel stops it.
  async cancel_job() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: config.action, exact: true }).click();
    const cancel = scm().getByRole("button", { name: "Cancel", exact: true });
    await cancel.waitFor({ timeout: WAIT });
    seen.progress = await until(async () => {
      const text = await scm().locator(".scm-progress").innerText();
      return /received \d+ of \d+ objects \(\d+ bytes\) \(\d+\/\d+\)$/.test(text) && text;
    }, "the job's progress");
    await shot("job_progress");
    await cancel.click();
    seen.outcome = await messageMatching(/cancelled|failed/);
    seen.cancelHidden = await cancel.isHidden();
  },

  // A reload while a slow pull runs: the page shows the job's progress again, and its Cancel ends it.
  async reload_during_pull() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Pull", exact: true }).click();
    const progressed = (on) => until(async () => {
      const text = await scm(on).locator(".scm-progress").innerText();
      return /received \d+ of \d+ objects/.test(text) && text;
    }, "the job's progress");
    seen.before = await progressed(page);
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await openScm();
    seen.after = await progressed(page);
    await shot("pull_after_reload");
    const cancel = scm().getByRole("button", { name: "Cancel", exact: true });
    await cancel.click();
    seen.outcome = await messageMatching(/cancelled|failed/);
    seen.cancelHidden = await cancel.isHidden();
  },

  // Clone Repository… in Projects: the URL and the folder, the job's progress, then the clone opened as
  // the project (asked first, as it replaces the open one); or the clone cancelled.
  async clone_repository() {
    await openApp();
    await ide().getByRole("button", { name: "Projects" }).click();
    await ide().getByRole("button", { name: "Clone Repository…" }).click();
    await ide().getByRole("textbox", { name: "Repository URL" }).fill(config.cloneUrl);
    await ide().getByRole("textbox", { name: "Folder to clone into" }).fill(config.destination);
    await ide().getByRole("button", { name: "Clone", exact: true }).click();
    const projects = ide().locator("#projects");
    if (config.cancel) {
      seen.progress = await until(async () => {
        const text = await projects.locator(".projects-clone-progress").innerText();
        return /received \d+ of \d+ objects/.test(text) && text;
      }, "the clone's progress");
      await shot("clone_progress");
      await projects.getByRole("button", { name: "Cancel", exact: true }).click();
      seen.outcome = await until(async () => {
        const text = await projects.locator(".projects-message").innerText();
        return /cancelled|failed/.test(text) && text;
      }, "the clone's end");
      return;
    }
    const confirm = projects.locator(".projects-confirm");
    await until(() => confirm.getByRole("button", { name: "Switch", exact: true }).isVisible(),
                async () => `the question to switch; the panel said ${JSON.stringify(await projects.innerText())}`);
    seen.asked = await confirm.innerText();
    await confirm.getByRole("button", { name: "Switch", exact: true }).click();
    seen.project = await until(async () => {
      const project = await ide().locator("#ide").getAttribute("data-project");
      return project !== config.project && project;
    }, "the cloned project");
    await ide().locator('.tree-row[data-rel="a.txt"]').waitFor({ timeout: WAIT });
    await shot("clone_opened");
  },

  // A changed file's menu restores that file alone from HEAD, once confirmed.
  async restore_one_file() {
    await openApp();
    await openScm();
    await row("changes", "b.txt").waitFor({ timeout: WAIT });
    await row("changes", "a.txt").click({ button: "right" });
    const menu = ide().getByRole("menu", { name: "Actions for a.txt" });
    seen.items = await menu.getByRole("menuitem").evaluateAll((items) => items.map((item) => item.textContent));
    await shot("change_menu");
    await menu.getByRole("menuitem", { name: "Restore from HEAD" }).click();
    const dialog = ide().getByRole("dialog", { name: "Restore from HEAD" });
    await dialog.waitFor({ timeout: WAIT });
    seen.question = await dialog.locator("p").first().innerText();
    await dialog.getByRole("button", { name: "Restore", exact: true }).click();
    await until(async () => (await row("changes", "a.txt").count()) === 0, "a.txt restored");
    seen.changes = await scm().locator('.scm-group[data-group="changes"] li').evaluateAll((rows) => rows.map((li) => li.dataset.path));
  },

  // With a branch chosen as the comparison base, Restore from HEAD is refused as Discard is, and the
  // file keeps its changes; back at HEAD it restores.
  async restore_against_another_base() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Comparison base", exact: true }).click();
    await ide().getByRole("option", { name: "other", exact: true }).click();
    await row("compared", "a.txt").waitFor({ timeout: WAIT });
    const restore = async () => {
      await row("changes", "a.txt").click({ button: "right" });
      await ide().getByRole("menu", { name: "Actions for a.txt" }).getByRole("menuitem", { name: "Restore from HEAD" }).click();
      await answerDialog("Restore from HEAD", "Restore");
    };
    await restore();
    seen.refused = await messageMatching(/a\.txt/);
    seen.disk = readFileSync(abs("a.txt"), "utf8");
    seen.changes = await scm().locator('.scm-group[data-group="changes"] li').evaluateAll((rows) => rows.map((li) => li.dataset.path));
    await session.shotSizesAndThemes("restore_refused");
    await row("changes", "b.txt").locator('button[aria-label="Discard"]').click();
    seen.discardRefused = await messageMatching(/b\.txt/);
    await scm().getByRole("button", { name: "Back to HEAD" }).click();
    await until(async () => (await scm().locator(".scm-base").innerText()) === "Compared with HEAD", "HEAD again");
    await restore();
    await until(async () => (await row("changes", "a.txt").count()) === 0, "a.txt restored");
    seen.changesAtHead = await scm().locator('.scm-group[data-group="changes"] li').evaluateAll((rows) => rows.map((li) => li.dataset.path));
  },

  async add_remote_and_fetch() {
    await openApp();
    await openScm();
    seen.added = await addRemote("upstream", config.remoteUrl);
    // The branch's upstream is origin's: the Fetch button goes there, Fetch From… asks.
    await (await askingCommand("Git: Fetch From…", "upstream")).click();
    seen.fetched = await messageMatching(/Fetched upstream|failed/);
    seen.sync = await scm().locator(".scm-sync").innerText();
  },

  // A remote whose URL carries a password: added and fetched from the view, the password shown nowhere.
  async secret_remote() {
    await openApp();
    await openScm();
    seen.added = await addRemote("secret", config.remoteUrl);
    const option = await askingCommand("Git: Fetch From…", "secret");
    seen.option = await option.innerText();
    await option.click();
    seen.fetched = await messageMatching(/Fetch failed|Fetched secret/);
    seen.pageText = await ide().locator("body").innerText();
  },

  // Remotes that ask for a login, answered by the git credential helper: a fetch and a push go through;
  // a login the remote refuses is told as a sentence.
  async credentials() {
    await openApp();
    await openScm();
    const fromRemote = async (command, remote, pattern) => {
      await (await askingCommand(command, remote)).click();
      return messageMatching(pattern);
    };
    seen.fetched = await fromRemote("Git: Fetch From…", "origin", /Fetched origin|failed/);
    seen.pushed = await fromRemote("Git: Push To…", "origin", /Pushed to origin|failed/);
    seen.refused = await fromRemote("Git: Fetch From…", "locked", /Fetch failed|Fetched locked/);
    await shot("refused_login");
    seen.pageText = await ide().locator("body").innerText();
  },

  // The history follows a commit and a checkout made outside the page: their snapshot and first page
  // are shown, a commit's files open, and each commit's counted changes are shown.
  async history_follows() {
    await openApp();
    await showView("History");
    const view = ide().locator("#history");
    const snapshot = () => view.locator(".history-snapshot").innerText();
    const stats = (id) => view.locator(`.history-row[data-commit="${id}"] .history-stats`);
    await until(async () => Number(await view.getAttribute("data-count")) > 0, "the first page of commits");
    seen.before = { head: await view.getAttribute("data-head"), snapshot: await snapshot() };
    for (const move of ["commit", "checkout"]) {
      const head = await session.ask(move);
      await until(async () => (await view.getAttribute("data-head")) === head && (await historyRows())[0] === head,
                  async () => `the history to start at ${head} after the ${move}; it starts at ` +
                              JSON.stringify({ head: await view.getAttribute("data-head"), rows: await historyRows() }));
      const row = view.locator(`.history-row[data-commit="${head}"]`);
      await row.locator(".history-commit").click();
      await row.locator(".history-file").first().waitFor({ timeout: WAIT });
      await until(async () => (await stats(head).getAttribute("data-state")) === "ready", "the commit's statistics");
      seen[move] = { rows: await historyRows(), snapshot: await snapshot(), files: await row.locator(".history-file").count(),
                     stats: await stats(head).innerText(), message: await view.locator(".history-message").innerText() };
    }
    await shot("history_followed");
  },

  // A checkout typed in the terminal: History lists the commits of the branch checked out under its
  // name, not the other branch's, and so does Refresh.
  async history_follows_head() {
    await openApp();
    await showView("History");
    const view = ide().locator("#history");
    const shown = async () => ({ head: await view.getAttribute("data-head"), rows: await historyRows(),
                                 snapshot: await view.locator(".history-snapshot").innerText() });
    const settledAt = (head) => until(async () => (await view.getAttribute("data-head")) === head &&
                                                  (await view.getAttribute("data-complete")) === "true" && shown(),
                                      async () => `the history of ${head}, not ${JSON.stringify(await shown())}`);
    seen.feature = await settledAt(config.feature);
    const terminal = ide().locator("#terminal .terminal-pane:not([hidden])");
    await terminal.and(ide().locator("[data-state=live]")).waitFor({ timeout: WAIT });
    await terminal.locator(".terminal-host").click();
    await page.keyboard.type("git checkout -q main\n");
    seen.main = await settledAt(config.main);
    const branch = ide().locator('#status-bar [data-part="branch"]');
    seen.branch = await until(async () => { const text = await branch.innerText(); return text.includes("main") && text; },
                              async () => "the status bar on main, not " + await branch.innerText());
    await shot("history_follows_head");
    await view.locator(".history-row").first().evaluate((row) => { row.dataset.before = "refresh"; });
    await view.getByRole("button", { name: "Refresh", exact: true }).click();
    await view.locator('.history-row[data-before="refresh"]').waitFor({ state: "detached", timeout: WAIT });
    seen.refreshed = await settledAt(config.main);
  },

  // The worker killed and started again by the server, then a checkout made in a shell of a branch
  // with a commit of its own, and files changed: History starts at the branch's head and Source
  // Control lists the changes, as after the worker's first start, and follows a later change.
  async follow_after_worker_kill() {
    await openApp();
    await showView("History");
    const view = ide().locator("#history");
    await until(async () => Number(await view.getAttribute("data-count")) > 0, "the first page of commits");
    await session.workerKilled();
    const { head, changed } = JSON.parse(await session.ask("checkout"));
    const shown = async () => ({ head: await view.getAttribute("data-head"), first: (await historyRows())[0],
                                 snapshot: await view.locator(".history-snapshot").innerText() });
    seen.history = await until(async () => { const now = await shown(); return now.head === head && now.first === head && now; },
                               async () => `the history to start at ${head}; it shows ${JSON.stringify(await shown())}`);
    const bar = ide().locator("#status-bar");
    const told = async () => [await bar.locator('[data-part="branch"]').innerText(), await bar.locator('[data-part="changes"]').innerText()];
    seen.statusBar = await until(async () => { const now = await told(); return now[0] === "⎇ feature-x" && now[1] === `${changed.length} changes` && now; },
                                 async () => "the status bar on the branch and its changes, not " + JSON.stringify(await told()));
    await shot("history_after_kill");
    await openScm();
    const listed = () => scm().locator('.scm-group[data-group="changes"] li').evaluateAll((rows) => rows.map((one) => one.dataset.path));
    const listing = (wanted) => until(async () => { const rels = await listed(); return rels.length === wanted.length && rels; },
                                      async () => `the changes ${JSON.stringify(wanted)}; Source Control lists ${JSON.stringify(await listed())}`);
    seen.changes = await listing(changed);
    seen.more = await listing(JSON.parse(await session.ask("change more")));
    await shot("changes_after_kill");
  },

  // The project's history, a page at a time as the list scrolls.
  async history_pages() {
    await openApp();
    await showView("History");
    const view = ide().locator("#history");
    await until(async () => Number(await view.getAttribute("data-count")) > 0, "the first page of commits");
    seen.firstPage = Number(await view.getAttribute("data-count"));
    seen.pages = await scrollThroughHistory();
    seen.commits = await historyRows();
    seen.firstRow = await ide().locator("#history .history-row").first().innerText();
    await shot("history");
  },

  // A commit's file shown as this window's second-window content: closing its tab clears that content.
  async history_close_clears() {
    await session.context.addInitScript((id) => sessionStorage.setItem("zov.clientInstanceId", id), config.clientId);
    await openApp();
    await showView("History");
    const oldest = ide().locator(`#history .history-row[data-commit="${config.firstCommit}"]`);
    await oldest.waitFor({ timeout: WAIT });
    await oldest.locator(".history-commit").click();
    await oldest.getByRole("listitem", { name: "a.txt" }).getByRole("button", { name: "Open file at this commit" }).click();
    const key = `history-file:${config.firstCommit}:`;
    await until(async () => ((await ide().locator("#editor").getAttribute("data-active-tab")) || "").startsWith(key),
                "the read-only tab of the old file");
    seen.shown = JSON.parse(await session.ask("content"));
    await ide().locator(`.tab[data-key^="${key}"] .tab-close`).click();
    seen.closed = JSON.parse(await until(async () => {
      const content = await session.ask("content");
      return content === "null" && content;
    }, "the second window's content cleared"));
  },

  // A commit's files: one opens as its diff against the parent, one read-only as it was then.
  async history_old_file() {
    await openApp();
    await showView("History");
    const oldest = ide().locator(`#history .history-row[data-commit="${config.firstCommit}"]`);
    await oldest.waitFor({ timeout: WAIT });
    await oldest.locator(".history-commit").click();
    const file = oldest.getByRole("listitem", { name: "a.txt" });
    await file.getByRole("button", { name: "Open file at this commit" }).click();
    const key = `history-file:${config.firstCommit}:`;
    await until(async () => ((await ide().locator("#editor").getAttribute("data-active-tab")) || "").startsWith(key),
                "the read-only tab of the old file");
    seen.oldText = await editorText();
    seen.notice = await ide().locator(".editor-notice").innerText();
    await shot("old_file");
    const second = ide().locator(`#history .history-row[data-commit="${config.secondCommit}"]`);
    await second.locator(".history-commit").click();
    await second.getByRole("listitem", { name: "a.txt" }).locator(".history-file-name").click();
    const diffKey = await until(async () => {
      const active = (await ide().locator("#editor").getAttribute("data-active-tab")) || "";
      return active.startsWith(`history:${config.secondCommit}:`) && active;
    }, "the commit's diff");
    seen.commitDiff = await diffTexts(diffKey);
    // The file's own history, from its tab's menu.
    await showView("Explorer");
    await openInTree("a.txt");
    await waitOpened("a.txt");
    await ide().locator(`.tab[data-path="${abs("a.txt")}"]`).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "File History" }).click();
    await until(async () => (await ide().locator("#history .history-title").textContent()) === "History of a.txt",
                "the file's history");
    await until(async () => (await ide().locator("#history").getAttribute("data-complete")) === "true", "the file's commits");
    seen.fileCommits = await historyRows();
  },

  // The first commit chosen as the comparison base in one window moves the gutter of both; in this
  // one a.txt is behind b.txt then, and shows the new base once it comes to the front.
  async comparison_two_windows() {
    const other = await session.newPage();
    await openApp();
    await openApp(other);
    for (const on of [page, other]) {
      await openInTree("a.txt", on);
      await waitOpened("a.txt", on);
    }
    seen.before = [await gutter(), await gutter(other)];
    await openInTree("b.txt");
    await waitOpened("b.txt");
    await showView("History");
    const oldest = ide().locator(`#history .history-row[data-commit="${config.firstCommit}"]`);
    await oldest.getByRole("button", { name: "Compare with working tree" }).click();
    const moved = async (on) => { const g = await gutter(on); return g.added + g.modified + g.deleted > 0 && g; };
    const otherMoved = await until(() => moved(other), "the other window's gutter");
    await ide().getByRole("tablist", { name: "Open files" }).getByRole("tab", { name: /^a\.txt/ }).click();
    seen.after = [await until(() => moved(page), "this window's gutter once a.txt is in front"), otherMoved];
    await openScm(other);
    seen.otherBase = await until(async () => {
      const text = await scm(other).locator(".scm-base").innerText();
      return text !== "Compared with HEAD" && text;
    }, "the other window's base");
    seen.compared = await scm(other).locator('.scm-group[data-group="compared"] li').evaluateAll((rows) => rows.map((one) => one.dataset.path));
    await shot("compared", other);
    await scm(other).getByRole("button", { name: "Back to HEAD" }).click();
    seen.back = [await until(async () => { const g = await gutter(); return g.added + g.modified + g.deleted === 0 && g; }, "HEAD again")];
  },

  // Enter on a commit's Compare in History: the view says the base moved and offers the one before,
  // which Enter on it brings back.
  async history_compare_said() {
    await openApp();
    await showView("History");
    const oldest = ide().locator(`#history .history-row[data-commit="${config.firstCommit}"]`);
    await oldest.getByRole("button", { name: "Compare with working tree" }).focus();
    await page.keyboard.press("Enter");
    const said = ide().locator("#history .history-compared");
    seen.said = await until(async () => (await said.isVisible()) && (await said.innerText()), "what History says of the base");
    await shot("history_compare_said");
    await said.getByRole("button", { name: "Back to HEAD" }).focus();
    await page.keyboard.press("Enter");
    seen.back = await until(async () => { const text = await said.innerText(); return text !== seen.said && text; },
                            "what History says of the base again");
    await openScm();
    seen.base = await until(async () => { const text = await scm().locator(".scm-base").innerText(); return text === "Compared with HEAD" && text; },
                            "the base in Source Control");
  },

  // The editor's gutter marks open the file's changes at their line.
  async gutter_opens_changes() {
    await openApp();
    await openInTree("a.txt");
    await waitOpened("a.txt");
    await typeAtEnd("a new line");
    await until(async () => (await gutter()).modified > 0, "the gutter mark");
    await ide().locator(".editor-host .margin-view-overlays .gutter-modified").first().click();
    seen.diff = await diffTexts("changes:" + abs("a.txt"));
    seen.diff.modified = await fileModelText(abs("a.txt"));
  },

  // A branch chosen as the comparison base in the view: its changes are listed and open against it.
  async compare_with_branch() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Comparison base", exact: true }).click();
    await ide().getByRole("option", { name: "other", exact: true }).click();
    seen.base = await until(async () => {
      const text = await scm().locator(".scm-base").innerText();
      return text !== "Compared with HEAD" && text;
    }, "the new base");
    await row("compared", "a.txt").waitFor({ timeout: WAIT });
    seen.compared = await scm().locator('.scm-group[data-group="compared"] li').evaluateAll((rows) => rows.map((one) => one.dataset.path));
    await row("compared", "a.txt").locator(".scm-open").click();
    seen.diff = await diffTexts("changes:" + abs("a.txt"));
    seen.diff.modified = await fileModelText(abs("a.txt"));
    await shot("compared_with_branch");
    await scm().getByRole("button", { name: "Back to HEAD" }).click();
    await until(async () => (await scm().locator(".scm-base").innerText()) === "Compared with HEAD", "HEAD again");
    seen.comparedAfter = await scm().locator('.scm-group[data-group="compared"]').count();
  },

  // A gutter mark far down the file opens the changes scrolled to its line, not to the file's top.
  async gutter_at_hunk() {
    await openApp();
    await openInTree("long.txt");
    await waitOpened("long.txt");
    await until(async () => (await gutter()).modified > 0, "the mark near the top");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    const far = ide().locator(".editor-host .margin-view-overlays .gutter-modified");
    await until(async () => (await far.count()) > 0 && (await editorText()).includes("line 290 changed"), "the mark near the end");
    await far.first().click();
    seen.diff = await diffTexts("changes:" + abs("long.txt"));
    seen.visible = await until(() => ideFrame().evaluate(() => {
      const [diff] = globalThis.monaco.editor.getDiffEditors();
      const ranges = diff ? diff.getModifiedEditor().getVisibleRanges() : [];
      return ranges.length ? [ranges[0].startLineNumber, ranges[ranges.length - 1].endLineNumber] : null;
    }), "the diff's visible lines");
    await shot("gutter_at_hunk");
  },

  // One file's history is paged as well: more commits as its list scrolls.
  async file_history_pages() {
    await openApp();
    await openInTree("a.txt");
    await waitOpened("a.txt");
    await ide().locator(`.tab[data-path="${abs("a.txt")}"]`).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "File History" }).click();
    const view = ide().locator("#history");
    await until(async () => (await view.locator(".history-title").textContent()) === "History of a.txt" &&
                            Number(await view.getAttribute("data-count")) > 0, "the file's first page");
    seen.firstPage = Number(await view.getAttribute("data-count"));
    await scrollThroughHistory();
    seen.commits = await historyRows();
    seen.end = await view.locator(".history-end").innerText();
    await view.evaluate((node) => { node.scrollTop = node.scrollHeight; });
    await shot("file_history_end");
  },

  // Drafts in two files: one saved from its own row, the other thrown away with Discard All; its open
  // tab shows the disk's text again.
  async review_each() {
    await openApp();
    for (const rel of ["a.txt", "b.txt"]) {
      await openInTree(rel);
      await waitOpened(rel);
      const acks = await mirrorAcks();
      await typeAtEnd("draft of " + rel);
      await mirrored(acks);
    }
    await showView("Review");
    const view = ide().locator("#review");
    await until(async () => Number(await view.getAttribute("data-count")) === 2, "two drafts");
    await view.getByRole("listitem", { name: "a.txt" }).getByRole("button", { name: "Save", exact: true }).click();
    await until(async () => Number(await view.getAttribute("data-count")) === 1, "the saved draft to go");
    seen.saved = await view.locator(".review-message").innerText();
    await view.getByRole("button", { name: "Discard All" }).click();
    await answerDialog("Discard Drafts", "Discard");
    await until(async () => Number(await view.getAttribute("data-count")) === 0, "no drafts left");
    seen.empty = await view.locator(".review-empty").isVisible();
    seen.bTab = await until(async () => (await tabDirty("b.txt")) === "false" && fileModelText(abs("b.txt")),
                            "b.txt's tab to show the disk again");
    seen.aTab = await until(async () => (await tabDirty("a.txt")) === "false" && fileModelText(abs("a.txt")),
                            "a.txt's tab to be saved");
    seen.statusFile = await ide().locator('#status-bar [data-part="file"]').innerText();
  },

  // Drafts in three files: one discarded, the two others saved, of which one changed on disk since.
  async review() {
    await openApp();
    for (const rel of ["a.txt", "b.txt", "c.txt"]) {
      await openInTree(rel);
      await waitOpened(rel);
      const acks = await mirrorAcks();
      await typeAtEnd("draft of " + rel);
      await mirrored(acks);
    }
    writeFileSync(abs("b.txt"), "changed on disk meanwhile\n");
    await showView("Review");
    const view = ide().locator("#review");
    await until(async () => Number(await view.getAttribute("data-count")) === 3, "three drafts");
    const lines = view.locator('li[data-rel="a.txt"] .review-line');
    seen.diffLines = await until(async () => { const shown = await lines.allInnerTexts(); return shown.length > 0 && shown; },
                                 "a.txt's lines against the disk");
    await shot("review");
    await view.getByRole("listitem", { name: "c.txt" }).getByRole("button", { name: "Discard", exact: true }).click();
    await answerDialog("Discard Drafts", "Discard");
    await until(async () => Number(await view.getAttribute("data-count")) === 2, "the discarded draft to go");
    await view.getByRole("button", { name: "Save All" }).click();
    await until(async () => Number(await view.getAttribute("data-count")) === 1, "the saved draft to go");
    seen.left = await view.locator(".review-entry").evaluateAll((rows) => rows.map((one) => one.dataset.rel));
    seen.refusal = await view.locator(".review-refusal").innerText();
    seen.message = await view.locator(".review-message").innerText();
    seen.aTab = await until(async () => (await tabDirty("a.txt")) === "false" && "clean", "a.txt's tab to be saved");
    await shot("reviewed");
  },

  // A draft's lines in Review are the worker's diff of it against the disk, asked of the editor channel,
  // and they follow the draft as the person types on.
  async review_follows_the_draft() {
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("a.txt");
    await waitOpened("a.txt");
    let acks = await mirrorAcks();
    await typeAtEnd("first draft line\n");
    await mirrored(acks);
    await showView("Review");
    const lines = ide().locator('#review li[data-rel="a.txt"] .review-line');
    const shown = (count) => until(async () => { const all = await lines.allInnerTexts(); return all.length === count && all; },
                                   async () => `${count} lines against the disk, saw ${JSON.stringify(await lines.allInnerTexts())}`);
    seen.first = await shown(1);
    acks = await mirrorAcks();
    await typeAtEnd("second draft line\n");
    await mirrored(acks);
    seen.second = await shown(2);
    seen.askedDiff = asked("/rpc/editor", "editor.draftDiff.get");
    await session.shotSizesAndThemes("review_follows_the_draft");
  },

  // A save refused because the disk moved offers Compare: the disk's text beside the editable buffer.
  async conflict_compare() {
    await openApp();
    await openInTree("a.txt");
    await waitOpened("a.txt");
    const acks = await mirrorAcks();
    await typeAtEnd("mine\n");
    await mirrored(acks);
    writeFileSync(abs("a.txt"), "theirs\n");
    await save();
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: WAIT });
    seen.actions = await bar.getByRole("button").allInnerTexts();
    await bar.getByRole("button", { name: "Compare" }).click();
    seen.diff = await diffTexts("disk:" + abs("a.txt"));
    seen.diff.modified = await fileModelText(abs("a.txt"));
    seen.barOnDiff = await ide().locator(".editor-bar[data-kind=conflict]").isVisible();
    await shot("compare");
  },

  // Add Remote typed into as a person types: the name field's prefilled "origin" is selected, so the
  // name typed replaces it.
  async remote_name_typed() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Add Remote", exact: true }).click();
    const asked = ide().getByRole("dialog", { name: "Add Remote" });
    const name = asked.getByRole("textbox", { name: "Remote name" });
    await name.waitFor({ timeout: WAIT });
    seen.prefilled = await name.inputValue();
    seen.selected = await name.evaluate((field) => field.value.slice(field.selectionStart, field.selectionEnd));
    await shot("remote_name_asked");
    await page.keyboard.type("mirror");
    seen.typed = await name.inputValue();
    await page.keyboard.press("Enter");
    await asked.getByRole("textbox", { name: "Remote URL" }).waitFor({ timeout: WAIT });
    await page.keyboard.type(config.remoteUrl);
    await page.keyboard.press("Enter");
    seen.added = await messageMatching(/Added the remote|Could not/);
  },

  // Add Remote in a repository that has origin: the name is not offered, a taken one is said while it
  // is typed and Next waits, as Add waits for a URL; the name typed is kept until it is right.
  async remote_name_taken() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Add Remote", exact: true }).click();
    const asked = ide().getByRole("dialog", { name: "Add Remote" });
    const name = asked.getByRole("textbox", { name: "Remote name" });
    await name.waitFor({ timeout: WAIT });
    seen.prefilled = await name.inputValue();
    const problem = asked.locator(".modal-problem");
    const next = asked.getByRole("button", { name: "Next", exact: true });
    seen.empty = { said: await problem.innerText(), waits: await next.isDisabled() };
    await page.keyboard.type("origin");
    seen.taken = { said: await problem.innerText(), role: await problem.getAttribute("role"), waits: await next.isDisabled() };
    await page.keyboard.press("Enter");
    seen.takenKept = { value: await name.inputValue(), open: await name.isVisible() };
    await shot("remote_name_taken");
    await page.keyboard.type("-two");
    seen.free = { said: await problem.innerText(), waits: await next.isDisabled() };
    await page.keyboard.press("Enter");
    const url = asked.getByRole("textbox", { name: "Remote URL" });
    await url.waitFor({ timeout: WAIT });
    seen.noUrl = { said: await problem.innerText(), waits: await asked.getByRole("button", { name: "Add", exact: true }).isDisabled() };
    await page.keyboard.type(config.remoteUrl);
    await page.keyboard.press("Enter");
    seen.added = await messageMatching(/Added the remote|Could not/);
  },

  // The picker's first row creates a branch; the name of a branch typed in full puts that branch
  // first, so Enter checks it out.
  async branch_typed() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Branch", exact: true }).click();
    await ide().getByRole("combobox", { name: "Branch" }).waitFor({ timeout: WAIT });
    const labels = ide().locator(".pick-row .pick-label");
    const highlighted = ide().locator('.pick-row[aria-selected="true"] .pick-label');
    const rowsFor = async (typed) => {
      await page.keyboard.type(typed);
      await until(async () => (await labels.allInnerTexts()).length === 2, "the rows for " + typed);
      return { rows: await labels.allInnerTexts(), highlighted: await highlighted.innerText() };
    };
    seen.partly = await rowsFor("oth");
    seen.whole = await rowsFor("er");
    await shot("branch_typed");
    await page.keyboard.press("Enter");
    seen.outcome = await until(async () => {
      if (await ide().getByRole("dialog", { name: "Create Branch" }).count()) return "Create Branch asked";
      const text = (await message().isVisible()) ? await message().innerText() : "";
      return /Checked out|Could not/.test(text) && text;
    }, "the checkout");
  },

  // The name typed in the branch picker is the one Create Branch starts from; a name a branch has
  // already is told as such.
  async branch_named_in_the_picker() {
    await openApp();
    await openScm();
    const asked = ide().getByRole("dialog", { name: "Create Branch" });
    const create = asked.getByRole("button", { name: "Create", exact: true });
    const createFrom = async (typed, row) => {
      await scm().getByRole("button", { name: "Branch", exact: true }).click();
      await ide().getByRole("combobox", { name: "Branch" }).waitFor({ timeout: WAIT });
      await page.keyboard.type(typed);
      await until(async () => (await ide().locator(".pick-row .pick-label").allInnerTexts()).includes(row), "the row " + row);
      await ide().getByRole("option", { name: "Create new branch…" }).click();
      const field = asked.getByRole("textbox", { name: "Branch name" });
      await field.waitFor({ timeout: WAIT });
      await shot("create_branch_" + typed);
      return field.inputValue();
    };
    seen.prefilled = await createFrom("topic-x", "Create new branch…");
    await create.click();
    seen.created = await messageMatching(/topic-x/);
    // A taken name is said in the question, which stays with the name as typed until it is another.
    seen.takenPrefilled = await createFrom("other", "other");
    const problem = asked.locator(".modal-problem");
    seen.taken = await problem.innerText();
    seen.takenRole = await problem.getAttribute("role");
    seen.takenWaits = await create.isDisabled();
    await shot("branch_taken");
    await page.keyboard.press("End");
    await page.keyboard.type("-2");
    seen.renamedWaits = await create.isDisabled();
    await create.click();
    seen.createdAfter = await messageMatching(/other-2/);
  },

  // A name a terminal gave a branch after it was typed in Create Branch: the refusal is said in the
  // question, which stays with the name as typed, as for a name taken before.
  async branch_made_meanwhile() {
    await openApp();
    await openScm();
    await createFromPicker("racey");
    const asked = ide().getByRole("dialog", { name: "Create Branch" });
    const field = asked.getByRole("textbox", { name: "Branch name" });
    await field.waitFor({ timeout: WAIT });
    await session.ask("make the branch");
    await page.keyboard.press("Enter");
    const problem = asked.locator(".modal-problem");
    seen.refused = await until(async () => {
      if (!(await asked.count())) {
        const text = (await message().isVisible()) ? await message().innerText() : "";
        return text && { open: false, message: text };
      }
      const said = await problem.innerText();
      return said && { open: true, said, role: await problem.getAttribute("role"), value: await field.inputValue(),
                       waits: await asked.getByRole("button", { name: "Create", exact: true }).isDisabled(),
                       focused: await field.evaluate((node) => node === document.activeElement) };
    }, "the refusal");
    seen.message = (await message().isVisible()) ? await message().innerText() : "";
    if (!seen.refused.open) return;
    await session.shotSizesAndThemes("branch_made_meanwhile");
    await page.keyboard.press("End");
    await page.keyboard.type("-2");
    await page.keyboard.press("Enter");
    seen.created = await messageMatching(/racey-2/);
    seen.closed = (await asked.count()) === 0;
  },

  // A branch without an upstream, pushed: with one remote the buttons take it and Push To… asks all
  // the same; once there are two, each Push and Fetch asks again, since no push sets an upstream.
  // Push to an upstream that has a working tree: the page says what is so and what to do.
  async push_into_a_working_tree() {
    await openApp();
    await openScm();
    await scm().getByRole("button", { name: "Push", exact: true }).click();
    seen.said = await messageMatching(/^Push failed/);
  },

  async push_without_upstream() {
    await openApp();
    await openScm();
    await createFromPicker("feature");
    await prompt("Create Branch", "Branch name", "feature", "Create");
    await messageMatching(/Created and checked out feature/);
    seen.onlyRemote = await syncVerb("Push", "origin");
    const listed = await listings();
    await (await askingCommand("Git: Push To…", "origin")).click();
    await until(async () => (await listings()) > listed, "the status read after Push To…");
    seen.pushTo = await messageText();
    seen.added = await addRemote("mirror", config.remoteUrl);
    seen.firstPush = await syncVerb("Push", "mirror");
    seen.push = await syncVerb("Push", "mirror");
    seen.fetch = await syncVerb("Fetch", "mirror");
  },

  // A branch whose upstream is on the second remote: Push, Fetch and Pull take it without asking, and
  // the distance is counted against it. Where asked, the remote picked is the other one.
  async upstream_remote() {
    await openApp();
    await openScm();
    const sync = async () => ({ text: await scm().locator(".scm-sync").innerText(),
                                title: await scm().locator(".scm-sync").getAttribute("title") });
    // The distance once the status read after the action has come: each action here changes it.
    const moved = (from) => until(async () => { const now = await sync(); return now.text !== from.text && now; },
                                  "the distance read again", 10_000).catch(sync);
    seen.before = await sync();
    seen.push = await syncVerb("Push", "origin");
    seen.pushed = await moved(seen.before);
    await session.ask("commit in the remote");
    seen.fetch = await syncVerb("Fetch", "origin");
    seen.fetched = await moved(seen.pushed);
    await session.shotSizesAndThemes("upstream_fetched");
    seen.pull = await syncVerb("Pull", "origin");
    seen.pulled = await moved(seen.fetched);
  },

  // Long folders give way to the names of their files, at both sizes.
  async long_names() {
    await openApp();
    await openScm();
    await row("untracked", config.paths[0]).waitFor({ timeout: WAIT });
    seen.sizes = {};
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(100);
      seen.sizes[`${width}x${height}`] = await scm().locator('.scm-group[data-group="untracked"] .scm-row').evaluateAll((rows) =>
        rows.map((one) => {
          const cut = (node) => node.scrollWidth > node.clientWidth + 1;
          const name = one.querySelector(".scm-name");
          const dir = one.querySelector(".scm-dir");
          const stage = one.querySelector('button[aria-label="Stage"]').getBoundingClientRect();
          return { path: one.dataset.path, nameCut: cut(name), dirCut: cut(dir), dirWidth: dir.clientWidth,
                   stageInside: stage.right <= one.getBoundingClientRect().right + 1 };
        }));
    }
    await session.shotSizesAndThemes("long_names");
  },

  // Counts in words, in the singular for one: the commit to push, the draft of the project.
  async counts_in_words() {
    await openApp();
    await openScm();
    const sync = scm().locator(".scm-sync");
    await until(async () => (await sync.innerText()) === "↑1 ↓0", "the commit to push");
    seen.sync = await sync.getAttribute("title");
    await showView("Explorer");
    await openInTree("b.txt");
    await waitOpened("b.txt");
    const acks = await mirrorAcks();
    await typeAtEnd("a draft\n");
    await mirrored(acks);
    await ide().getByRole("button", { name: "Projects" }).click();
    // The row's description, beside its Open and Reset buttons.
    const entry = ide().locator(`#projects li[data-path="${config.project}"] .muted`);
    seen.project = await until(async () => {
      const text = (await entry.count()) ? await entry.innerText() : "";
      return text.includes("draft") && text;
    }, "the project's draft among the recent projects");
    await shot("projects_draft");
  },

  async small() {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    await editAndSave("a.txt", "small\n");
    await openScm();
    await row("changes", "a.txt").waitFor({ timeout: WAIT });
    seen.commitVisible = await scm().getByRole("button", { name: "Commit", exact: true }).isVisible();
    seen.stageVisible = await row("changes", "a.txt").getByRole("button", { name: "Stage", exact: true }).isVisible();
    await shot("small");
  },
};

await session.run(scenarios);
