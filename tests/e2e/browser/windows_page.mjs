// Two windows of the code app's page on one project, in headless Debian chromium, one scenario per
// run (see ide_support.mjs):   node windows_page.mjs <scenario> <config json>
// config.other names a second project, for the scenarios that switch to it.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, openInTree, typeAtEnd, mirrored, mirrorAcks } = session;

const rows = (on = page) => ide(on).locator(".tree-row[data-rel]").evaluateAll((nodes) => nodes.map((node) => node.dataset.rel));
const tabPaths = (on = page) => ide(on).locator(".tab[data-path]").evaluateAll((nodes) => nodes.map((node) => node.dataset.path));

// What a window shows of its project: the header, the tabs, the tree's rows.
async function shown(on = page) {
  return { header: await ide(on).locator("#project-name").innerText(), tabs: await tabPaths(on), rows: await rows(on) };
}

async function openBoth() {
  await openApp();
  const second = await session.newPage();
  await openApp(second);
  for (const on of [page, second]) {
    await ide(on).locator(`#ide[data-project="${session.config.project}"]`).waitFor({ timeout: WAIT });
  }
  return second;
}

// A tab's marks as a window shows them.
async function tabMarks(rel, on) {
  const tab = ide(on).locator(`.tab[data-path="${abs(rel)}"]`);
  return { git: await tab.getAttribute("data-git"), draft: await tab.getAttribute("data-draft"),
           problems: await tab.getAttribute("data-problems"), title: await tab.getAttribute("title") };
}

const scenarios = {
  // Tabs opened and closed in window 1 are opened and closed in window 2, which never reconnects; the
  // tabs of both carry the file's git status and a draft mark.
  async tabs_follow_other_window() {
    const second = await openBoth();
    const connects = () => ide(second).locator("#ide").getAttribute("data-connection");
    await openInTree("a.txt");
    const tabIn2 = (rel) => ide(second).locator(`.tab[data-path="${abs(rel)}"]`);
    await tabIn2("a.txt").waitFor({ timeout: WAIT });
    seen.openedIn2 = await tabPaths(second);
    await ide().locator('[aria-label^="Close a.txt"]').click();
    await until(async () => !(await tabPaths(second)).includes(abs("a.txt")),
                async () => "window 2 to close a.txt; it shows " + JSON.stringify(await tabPaths(second)));
    seen.closedIn2 = await tabPaths(second);

    await openInTree("README.md");
    await until(async () => (await tabMarks("README.md", second)).git === "modified",
                async () => "README.md's tab in window 2 to be marked modified: " + JSON.stringify(await tabMarks("README.md", second)));
    seen.readme = await tabMarks("README.md", second);
    // A tab window 2 opened from another window shows the file's text once it is clicked.
    await tabIn2("README.md").click();
    await ide(second).locator(`#editor[data-active-path="${abs("README.md")}"] .editor-host:not([hidden]) .view-lines`)
      .waitFor({ timeout: WAIT });
    seen.readmeText = (await ide(second).locator(".editor-host .view-lines").innerText()).replace(/\u00a0/g, " ");

    await openInTree("b.txt");
    const acks = await mirrorAcks();
    await typeAtEnd("\nedited in window 1");
    await mirrored(acks);
    await until(async () => (await tabMarks("b.txt", second)).draft === "true",
                async () => "b.txt's tab in window 2 to carry a draft mark: " + JSON.stringify(await tabMarks("b.txt", second)));
    seen.draft = await tabMarks("b.txt", second);
    seen.draftMark = await tabIn2("b.txt").locator(".tab-draft").innerText();
    seen.connection = await connects();
    await shot("tabs_window_1");
    await shot("tabs_window_2", second);
  },


  // More files opened than the worker keeps in its open state: every tab stays.
  async many_tabs_stay() {
    await openApp();
    await ide().locator(`#ide[data-project="${session.config.project}"]`).waitFor({ timeout: WAIT });
    for (const rel of session.config.files) await openInTree(rel);
    const last = session.config.files[session.config.files.length - 1];
    // Its mark comes after the open state its open made.
    await until(async () => (await tabMarks(last, page)).git === "modified", "the last tab's git mark");
    seen.tabs = await tabPaths();
  },

  // The worker moves the window's foreground document to another file (as a host action does): the
  // window shows that file.
  async foreground_follows() {
    await openApp();
    await ide().locator(`#ide[data-project="${session.config.project}"]`).waitFor({ timeout: WAIT });
    await openInTree("a.txt");
    await session.waitOpened("a.txt");
    await session.ask("move");
    await session.waitOpened("b.txt");
    seen.tabs = await tabPaths();
    seen.text = await session.editorText();
  },

  // Window 2 opens the other project from Projects; window 1 follows at once, whole.
  async project_switch_follows() {
    await openApp();
    await openInTree("README.md");
    const second = await session.newPage();
    await openApp(second);
    const ide2 = ide(second);
    await ide2.locator(`#ide[data-project="${session.config.project}"]`).waitFor({ timeout: WAIT });
    await ide2.getByRole("button", { name: "Projects" }).click();
    await ide2.getByRole("textbox", { name: "Folder path" }).fill(session.config.other);
    await ide2.getByRole("button", { name: "Open folder" }).click();
    const confirm = ide2.getByRole("button", { name: "Switch", exact: true });
    await confirm.or(ide2.locator(`#ide[data-project="${session.config.other}"]`)).first().waitFor({ timeout: WAIT });
    if (await confirm.isVisible()) await confirm.click();
    await ide2.locator(`#ide[data-project="${session.config.other}"]`).waitFor({ timeout: WAIT });
    seen.first = await until(async () => {
      const now = await shown();
      return now.header === session.config.other && now.rows.includes("other.txt") && now;
    }, async () => "window 1 to show the other project; it shows " + JSON.stringify(await shown()));
    seen.second = await shown(second);
    await shot("switch_followed");
    await shot("switch_made", second);
  },
};

await session.run(scenarios);
