// Two windows of the code app's page on one project, in headless Debian chromium, one scenario per
// run (see ide_support.mjs):   node windows_page.mjs <scenario> <config json>
// config.other names a second project, for the scenarios that switch to it.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, openInTree } = session;

const rows = (on = page) => ide(on).locator(".tree-row[data-rel]").evaluateAll((nodes) => nodes.map((node) => node.dataset.rel));
const tabPaths = (on = page) => ide(on).locator(".tab[data-path]").evaluateAll((nodes) => nodes.map((node) => node.dataset.path));

// What a window shows of its project: the header, the tabs, the tree's rows.
async function shown(on = page) {
  return { header: await ide(on).locator("#project-name").innerText(), tabs: await tabPaths(on), rows: await rows(on) };
}

const scenarios = {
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
