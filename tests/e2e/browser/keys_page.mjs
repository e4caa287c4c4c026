// The IDE page driven from the keyboard in headless Debian chromium, one scenario per run (see
// ide_support.mjs):   node keys_page.mjs <scenario> <config json>
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp } = session;

const terminal = () => ide().locator("#terminal");
const shownPane = () => terminal().locator(".terminal-pane:not([hidden])");

// Where the keyboard is: the part of the page that holds the focused element.
async function focusIn() {
  return session.ideFrame().evaluate(() => {
    const at = document.activeElement;
    if (!at || at === document.body) return "body";
    for (const [name, selector] of [["terminal", "#terminal"], ["editor", "#editor"], ["side", "#side"],
                                    ["panel", "#panel"], ["sidebar", "#sidebar"]]) {
      if (at.closest(selector)) return name;
    }
    return at.tagName.toLowerCase();
  });
}

async function terminalScreen() {
  return (await shownPane().locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
}

async function panelShown() {
  return ide().locator("#panel").isVisible();
}

const scenarios = {
  // Ctrl+` brings the keyboard to the shell and, pressed there, hides the panel; Ctrl+1 always goes
  // back to the editor, and the terminal's tooltip says so.
  async terminal_keys() {
    await openApp();
    await terminal().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await ide().locator(".editor-host .view-lines").click();
    seen.start = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.afterShow = await focusIn();
    await page.keyboard.type("echo typed-$((20+3))\n");
    await until(async () => /typed-23/.test(await terminalScreen()), "the typed command's output in the shell");
    await page.keyboard.press("Tab");
    seen.afterTab = await focusIn();
    await page.keyboard.press("Control+1");
    seen.afterEditorKey = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.again = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.afterHide = { focus: await focusIn(), panel: await panelShown() };
    await shot("terminal_hidden");
    await page.keyboard.press("Control+Backquote");
    seen.afterReshow = { focus: await focusIn(), panel: await panelShown() };
    seen.tooltip = await shownPane().locator(".terminal-host").getAttribute("title");
    seen.notes = await session.editorText();
  },

  // Keys go from tab to tab (Ctrl+Tab and Ctrl+PageDown on, Ctrl+PageUp back, Alt+<n> to the n-th and
  // Alt+9 to the last), and a tab reached with Tab opens with Enter or Space.
  async tab_keys() {
    await openApp();
    for (const rel of ["notes.txt", "src/app.py", "third.md"]) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
    }
    const activeTab = async () => (await ide().locator("#editor").getAttribute("data-active-path")).split("/").pop();
    await ide().locator(".editor-host .view-lines").click();
    const after = async (key) => { await page.keyboard.press(key); return activeTab(); };
    seen.moves = [await after("Control+Tab"), await after("Control+PageDown"), await after("Control+PageUp"),
                  await after("Control+Shift+Tab"), await after("Alt+1"), await after("Alt+9"), await after("Alt+2")];
    const tab = (name) => ide().locator(`.tab[data-path$="/${name}"]`);
    await tab("notes.txt").focus();
    seen.enter = await after("Enter");
    await tab("third.md").focus();
    seen.space = await after("Space");
    seen.focusAfterSpace = await focusIn();
    await shot("tab_keys");
  },
};

await session.run(scenarios);
