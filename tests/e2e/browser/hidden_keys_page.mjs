// Keys while a view covers or hides the editor, in headless Debian chromium, one scenario per run (see
// ide_support.mjs):   node hidden_keys_page.mjs <scenario> <config json>
// The Projects page over the editor takes the keyboard, Tab goes round its controls and the page's keys
// act on it alone; Ctrl+` from an ended terminal goes to a live one. No key reaches an editor that is
// not shown.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, config } = session;

const panel = () => ide().locator("#terminal");
const shownPane = () => panel().locator(".terminal-pane:not([hidden])");

// Where the keyboard is: in the editor's text, a terminal's, or a control (its tag, name and value).
function keyboardAt() {
  return session.ideFrame().evaluate(() => {
    const at = document.activeElement;
    if (at && at.closest("#editor")) return { in: "editor" };
    if (at && at.closest(".terminal-pane")) {
      const pane = at.closest(".terminal-pane");
      return { in: "terminal", state: pane.dataset.state, control: at.classList.contains("xterm-helper-textarea") ? "screen" : at.textContent };
    }
    return { in: !at || at === document.body ? "body" : at.tagName.toLowerCase(), name: at && at.getAttribute("aria-label"),
             text: at && at.tagName === "BUTTON" ? at.textContent : null, value: at && at.value !== undefined ? at.value : null,
             inProjects: Boolean(at && at.closest("#projects")) };
  });
}

async function openWithKeyboardInText(rel) {
  await openApp();
  await session.openInTree(rel);
  await session.waitOpened(rel);
  await ide().locator(".editor-host .view-lines").click();
}

// The keydowns the page's document saw from now on; `pressedOnPage()` answers each as [key,
// whether its default was prevented] once the browser is done with it.
async function watchKeys() {
  await session.ideFrame().evaluate(() => {
    window.seenKeys = [];
    window.addEventListener("keydown", (event) => { window.seenKeys.push(event); }, true);
  });
}
const pressedOnPage = () => session.ideFrame().evaluate(() => window.seenKeys.splice(0)
  .filter((event) => !["Control", "Shift", "Alt"].includes(event.key)).map((event) => [event.key, event.defaultPrevented]));

// Where the keyboard is, in short: the editor's text, the explorer, the page's body or the name of a control.
const keyboardIn = () => session.ideFrame().evaluate(() => {
  const at = document.activeElement;
  if (!at || at === document.body) return "body";
  if (at.closest("#editor")) return "editor";
  if (at.closest("#explorer")) return "explorer";
  return at.getAttribute("aria-label") || at.tagName.toLowerCase();
});
const projectsShown = async () => (await ide().locator("#projects:not([hidden])").count()) === 1;

// The Projects view shown over the editor from its text, the keyboard in its folder box, or fallen to
// the page's body (`fallen` "page") or to the app shell's around it ("shell").
async function projectsInFront(fallen) {
  while (await ide().locator(".pick").count()) await page.keyboard.press("Escape");
  if (!(await projectsShown())) {
    await ide().locator(".editor-host .view-lines").click();
    await session.runCommand("View: Projects");
    await ide().locator("#projects:not([hidden])").waitFor({ timeout: WAIT });
  }
  await ide().getByRole("textbox", { name: "Folder path" }).focus();
  if (fallen === "page") await session.ideFrame().evaluate(() => document.activeElement.blur());
  if (fallen === "shell") await page.evaluate(() => document.activeElement.blur());
  await pressedOnPage();
}

const scenarios = {
  // "View: Projects" with the keyboard in a file: the keyboard goes to the folder box, what is typed
  // goes there, and Tab and Shift+Tab go round the page's controls, never into the file it covers.
  async projects_over_the_editor() {
    const [rel] = Object.keys(config.files);
    await openWithKeyboardInText(rel);
    await session.runCommand("View: Projects");
    await ide().locator("#projects:not([hidden])").waitFor({ timeout: WAIT });
    await ide().locator("#projects .projects-open").first().waitFor({ timeout: WAIT });
    seen.shown = await keyboardAt();
    await page.keyboard.type("typed");
    seen.typed = await keyboardAt();
    await page.keyboard.press("Tab");
    seen.next = await keyboardAt();
    await page.keyboard.press("Shift+Tab");
    seen.back = await keyboardAt();
    seen.stops = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      seen.stops.push(await keyboardAt());
    }
    await shot("projects_over_the_editor");
    seen.text = await session.modelText(rel);
  },

  // Each key the workbench binds, pressed with the Projects view in front: none reaches the browser
  // (its default is prevented) or what the view covers (F5 runs nothing); the view keys and Esc put
  // the view away and the keyboard goes to what they show; the palette opens over it.
  async keys_over_the_projects_view() {
    const [rel] = Object.keys(config.files);
    const { asked } = await session.holdPackets({});
    await openWithKeyboardInText(rel);
    await watchKeys();
    seen.keys = [];
    for (const { key, fallen } of config.keys) {
      await projectsInFront(fallen);
      await page.keyboard.press(key);
      const pick = ide().locator(".pick");
      seen.keys.push({ key, fallen, pressed: await pressedOnPage(), projects: await projectsShown(), at: await keyboardIn(),
                       pick: await pick.count() ? await pick.first().getAttribute("aria-label") : null });
    }
    while (await ide().locator(".pick").count()) await page.keyboard.press("Escape");
    seen.runsAsked = asked("/ui_ipc", "ui.host.file.run");
    seen.text = await session.modelText(rel);
    await shot("keys_over_the_projects_view");
  },

  // The shell exits, the keyboard on its ended screen: Ctrl+` goes to a live terminal (a new one), and
  // the command typed then runs there.
  async ctrl_backquote_from_an_ended_terminal() {
    const [rel] = Object.keys(config.files);
    await openWithKeyboardInText(rel);
    await panel().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await shownPane().locator(".terminal-host").click();
    await page.keyboard.type("exit\n");
    await panel().locator(".terminal-pane:not([hidden])[data-state=closed]").waitFor({ timeout: WAIT });
    await shownPane().locator(".terminal-host").click();
    seen.before = await keyboardAt();
    await page.keyboard.press("Control+Backquote");
    await until(async () => { const at = await keyboardAt(); return at.in === "terminal" && at.state === "live" || at.in === "editor"; },
                "the keyboard in a live terminal");
    seen.after = await keyboardAt();
    seen.panelShown = await ide().locator("#ide:not(.panel-hidden)").count() === 1;
    await page.keyboard.type("echo hi-$((2+3))\n");
    seen.ran = await until(async () => /hi-5/.test(await shownPane().locator(".xterm-rows").innerText().catch(() => "")),
                           "the command's output", 10_000).catch(() => false);
    seen.text = await session.modelText(rel);
    await shot("ctrl_backquote_from_an_ended_terminal");
  },
};

await session.run(scenarios);
