// The IDE page's main states checked by axe-core's WCAG 2.1 A and AA rules, in headless Debian
// chromium, in the light and the dark theme (see ide_support.mjs):   node axe_page.mjs <scenario> <config json>
// The editor widget's own internals (Monaco's) are left out; the app shell around the IDE is checked too.
import { createRequire } from "node:module";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, openApp, config } = session;
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The critical and serious violations in `frame`: { rule: [the elements' selectors] }.
async function violations(frame) {
  if (!(await frame.evaluate(() => Boolean(globalThis.axe)))) await frame.addScriptTag({ path: AXE });
  return frame.evaluate(async (tags) => {
    const result = await globalThis.axe.run({ exclude: [[".monaco-editor"]] }, { runOnly: { type: "tag", values: tags },
                                                                                 iframes: false });
    const found = {};
    for (const rule of result.violations) {
      if (rule.impact !== "critical" && rule.impact !== "serious") continue;
      found[rule.id] = rule.nodes.map((node) => node.target.join(" ") + (node.any[0] ? " — " + node.any[0].message : ""))
;
    }
    return found;
  }, TAGS);
}

// Each state checked in both themes; what it found goes into seen.states[<state> <scheme>].
async function check(state) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await until(async () => (await session.ideFrame().evaluate(() => document.documentElement.dataset.themeKind)) === scheme,
                "the " + scheme + " theme");
    // Colours change over a transition: checked once they are still.
    await new Promise((resolve) => setTimeout(resolve, 400));
    const found = { ...await violations(session.ideFrame()) };
    for (const [rule, nodes] of Object.entries(await violations(page.mainFrame()))) found["shell " + rule] = nodes;
    seen.states[`${state} ${scheme}`] = found;
  }
  await page.emulateMedia({ colorScheme: "light" });
}

async function showView(name) {
  const tab = ide().locator("#activity").getByRole("tab", { name });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

const scenarios = {
  async states() {
    seen.states = {};
    await openApp();
    const terminal = ide().locator("#terminal");
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
    await until(async () => (await terminal.locator('.terminal-pane[data-state="live"]').count()) === 2, "two terminals");
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await session.openInTree("src/app.py");
    await session.waitOpened("src/app.py");
    await check("at rest, terminals");
    // The shell's output is text a screen reader reads.
    await terminal.locator(".terminal-pane:not([hidden]) .xterm-screen").click();
    await page.keyboard.type("echo read-$((40+5))\n");
    const read = terminal.locator(".terminal-pane:not([hidden]) .xterm-accessibility");
    seen.terminalRead = await until(async () => (await read.innerText()).includes("read-45"), "the output in the accessibility tree", 10_000)
      .catch(() => false);

    await page.keyboard.press("F1");
    await ide().getByRole("listbox", { name: "Command palette results" }).locator(".pick-row").first().waitFor({ timeout: WAIT });
    await check("palette");
    // The row the arrows reach is the box's active descendant, and the count is said.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Tab");
    seen.palette = await session.ideFrame().evaluate(() => {
      const field = document.activeElement;
      const active = document.getElementById(field.getAttribute("aria-activedescendant") || "-");
      const rows = [...document.querySelectorAll(".pick-row")];
      return { focus: field.getAttribute("aria-label"), activeRow: rows.indexOf(active),
               controls: document.getElementById(field.getAttribute("aria-controls")) === document.querySelector(".pick-list"),
               count: document.querySelector(".pick [role=status].pick-count").textContent === rows.length + " results" };
    });
    await page.keyboard.press("Escape");
    await session.goToFileListed();
    await page.keyboard.press("Control+P");
    await page.keyboard.type("nt");
    await ide().locator(".pick-row mark").first().waitFor({ timeout: WAIT });
    await check("go to file");
    await session.shotSizesAndThemes("go_to_file");
    await page.keyboard.press("Escape");

    await session.typeAtEnd("draft");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Alt+W");
    await ide().getByRole("dialog", { name: "Unsaved changes" }).waitFor({ timeout: WAIT });
    await check("dialog");
    await session.shotSizesAndThemes("dialog");
    await page.keyboard.press("Escape");

    await showView("Source Control");
    await ide().locator('#scm .scm-row[data-path="src/part.py"]').waitFor({ timeout: WAIT });
    await check("source control");
    await session.shotSizesAndThemes("source_control");

    // The draft typed above, with its lines against the disk.
    await showView("Review");
    await ide().locator("#review .review-entry .review-hunk").first().waitFor({ timeout: WAIT });
    await check("review");

    await page.keyboard.press("Control+Shift+F");
    await page.keyboard.type("line");
    await ide().locator("#search .search-results .search-count").first().waitFor({ timeout: WAIT });
    await ide().locator("#search .search-more-rows").waitFor({ timeout: WAIT });
    await check("search");

    await showView("Explorer");
    await session.openInTree(config.bad);
    await session.waitOpened(config.bad);
    await ide().getByRole("tab", { name: "Problems" }).click();
    await until(async () => (await ide().locator("#problems .problem-open").count()) >= 2, "the problems listed");
    await check("problems");
    await session.shotSizesAndThemes("problems");

    await showView("History");
    await ide().locator("#history .history-commit").first().waitFor({ timeout: WAIT });
    await check("history");

    await showView("Settings");
    await check("settings");
    await session.shotSizesAndThemes("settings");

    // Two windows in the sidebar (loopback addresses without a route: each says so, loading nothing).
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    for (const [index, address] of ["http://127.0.0.1:1/", "http://127.0.0.1:2/"].entries()) {
      await ide().getByRole("button", { name: "Open in the sidebar" }).click();
      await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
      await ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" })
        .waitFor({ timeout: WAIT });
      await page.keyboard.type(address);
      await page.keyboard.press("Enter");
      await until(async () => (await ide().locator("#sidebar .sidebar-tab").count()) === index + 1, "the window of " + address);
    }
    await check("sidebar windows");

    // The × of a tab is the mouse's: Delete on a tab closes it.
    const counts = async () => [await ide().locator(".tabs .tab").count(), await terminal.locator(".terminal-tab").count()];
    seen.closing = [await counts()];
    await ide().locator('.tabs .tab[data-path$="/third.md"], .tabs .tab[data-path$="/bad.json"]').first().focus();
    await page.keyboard.press("Delete");
    await until(async () => (await counts())[0] < seen.closing[0][0], "the editor tab closed", 10_000).catch(() => {});
    await ide().locator("#panel-tabs").getByRole("tab", { name: "Terminal" }).click();
    await terminal.getByRole("tab").last().focus();
    await page.keyboard.press("Delete");
    await until(async () => (await counts())[1] < seen.closing[0][1], "the terminal closed", 10_000).catch(() => {});
    seen.closing.push(await counts());
  },
};

await session.run(scenarios);
