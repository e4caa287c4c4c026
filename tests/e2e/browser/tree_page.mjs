// The code app's tree marking what the worker tells it, in headless Debian chromium, one scenario per
// run (see ide_support.mjs):   node tree_page.mjs <scenario> <config json>
// The test has the language services report problems when a scenario asks ("report").
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, abs, shot, openApp, openInTree, waitOpened } = session;

const row = (rel) => ide().locator(`.tree-row[data-rel="${rel}"]`);
const rowsWhere = (attribute, value) => ide().locator(`.tree-row[${attribute}="${value}"]`)
  .evaluateAll((nodes) => nodes.map((node) => node.dataset.rel));

const scenarios = {
  // The open files and the one in front are marked, and follow a switch of tab; reported problems
  // mark their files' rows.
  async marks() {
    await openApp();
    await ide().locator(`#ide[data-project="${session.config.project}"]`).waitFor({ timeout: WAIT });
    await openInTree("a.txt");
    await openInTree("README.md");
    await waitOpened("README.md");
    seen.open = await until(async () => { const rels = await rowsWhere("data-open", "true"); return rels.length === 2 && rels; },
                            async () => "two open rows; marked " + JSON.stringify(await rowsWhere("data-open", "true")));
    seen.active = await until(async () => { const rels = await rowsWhere("aria-current", "true"); return rels[0] === "README.md" && rels; },
                              async () => "README.md's row marked in front; marked " + JSON.stringify(await rowsWhere("aria-current", "true")));
    await ide().locator(`.tab[data-path="${abs("a.txt")}"]`).click();
    seen.switched = await until(async () => { const rels = await rowsWhere("aria-current", "true"); return rels[0] === "a.txt" && rels; },
                                async () => "a.txt's row marked in front; marked " + JSON.stringify(await rowsWhere("aria-current", "true")));
    await session.ask("report");
    await until(() => row("a.txt").getAttribute("data-problems"), "a.txt's row to carry its problems");
    seen.marked = { kind: await row("a.txt").getAttribute("data-problems"),
                      count: await row("a.txt").locator(".tree-problems").innerText(),
                      title: await row("a.txt").locator(".tree-problems").getAttribute("title"),
                      readme: await row("README.md").getAttribute("data-problems") };
    // The open file's tab carries the same count.
    const tab = ide().locator(`.tab[data-path="${abs("a.txt")}"]`);
    await until(async () => (await tab.getAttribute("data-problems")) === "2",
                async () => "a.txt's tab to count its problems: " + await tab.getAttribute("data-problems"));
    seen.tab = { count: await tab.locator(".tab-problems").innerText(), title: await tab.getAttribute("title") };
    await shot("tree_marks");
  },

  // A long tree by the keyboard: Home and End, PageDown and PageUp a view's height at a time, a name
  // typed goes to its row, one letter typed again to the next row it starts.
  async keys() {
    await openApp();
    await row(config.first).waitFor({ timeout: WAIT });
    const rows = () => ide().locator(".tree-row[data-rel]").evaluateAll((nodes) => nodes.map((node) => node.dataset.rel));
    // The row with the keyboard, its place among the rows, and whether all of it is in the tree's view.
    const at = () => session.ideFrame().evaluate(() => {
      const focused = document.activeElement;
      const all = [...document.querySelectorAll(".tree-row[data-rel]")];
      const box = focused.getBoundingClientRect();
      const view = focused.closest("#explorer").getBoundingClientRect();
      return { rel: focused.dataset.rel, index: all.indexOf(focused), tabStop: focused.tabIndex === 0,
               inView: box.top >= view.top - 0.5 && box.bottom <= view.bottom + 0.5 };
    });
    seen.rows = await rows();
    await row(config.first).focus();
    seen.moves = [];
    const press = async (key) => { await page.keyboard.press(key); seen.moves.push([key, await at()]); };
    // A pause ends the name typed; the next letter starts another.
    const typed = async (text) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await page.keyboard.type(text);
      seen.moves.push([text, await at()]);
    };
    for (const key of ["End", "Home", "PageDown", "PageDown", "PageUp", "End", "PageUp", "Home"]) await press(key);
    await typed("re");
    await typed("ff");
    await typed("Z");
    await session.shotSizesAndThemes("tree_keys");
  },

  // A row pressed while the tree renders (a file appears in the project) opens when it is released.
  async press_across_render() {
    await openApp();
    const box = await row("b.txt").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await session.ask("add");
    await row("z.txt").waitFor({ timeout: WAIT });
    await page.mouse.up();
    await ide().locator(`.tab[data-path="${abs("b.txt")}"]`).waitFor({ timeout: WAIT });
    seen.opened = true;
  },

  // src/ open (and a file of it in front when the test says so), the tab closed and the project opened
  // in a new one: src/ comes back open and lists a file made on disk meanwhile, and one made after.
  async reopened_in_a_new_tab() {
    await openApp();
    if (config.file) {
      await openInTree("src/b.txt");
      await waitOpened("src/b.txt");
    } else {
      await row("src").click();
    }
    await row("src/b.txt").waitFor({ timeout: WAIT });
    const again = await session.newPage();
    await page.close();
    await session.ask("meanwhile");
    await openApp(again);
    const rowIn = (rel) => ide(again).locator(`.tree-row[data-rel="${rel}"]`);
    const rels = () => ide(again).locator(".tree-row[data-rel]").evaluateAll((nodes) => nodes.map((node) => node.dataset.rel));
    const listed = (rel) => until(async () => (await rowIn(rel).count()) === 1,
                                  async () => `${rel} in the tree, which shows ${JSON.stringify(await rels())}`);
    await listed("src/meanwhile.txt");
    seen.expanded = await rowIn("src").getAttribute("aria-expanded");
    await session.ask("after");
    await listed("src/after.txt");
    seen.rows = await rels();
    // Its git mark and the status bar's count follow too.
    const count = ide(again).locator('#status-bar [data-part="changes"]');
    seen.marked = await until(async () => (await rowIn("src/after.txt").getAttribute("data-git")) &&
                                          (await count.innerText()) === "2 changes" && rowIn("src/after.txt").getAttribute("data-git"),
                              async () => `src/after.txt marked and counted, not ${await count.innerText()}`);
    await shot("reopened_in_a_new_tab", again);
  },

  // The watcher cannot start: the explorer says so.
  async watcher_failed() {
    await openApp();
    const alert = ide().locator("#explorer .explorer-watcher");
    await alert.waitFor({ timeout: WAIT });
    seen.alert = await alert.innerText();
    seen.role = await alert.getAttribute("role");
    await shot("watcher_failed");
  },
};

await session.run(scenarios);
