// Run, previews and the sidebar of the code app's IDE page in headless Debian chromium, driven as a
// user drives them, one scenario per run (see ide_support.mjs):   node run_page.mjs <scenario> <config json>
// config also has "token" (what the played file prints), "port" (the development server's), for the
// sidebar "webUrl" (a page to open as a URL window), "adapterLog" (what the scripted adapter was asked)
// and "other" (another project's folder).
import { readFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, shot, openApp, openInTree, waitOpened, typeAtEnd } = session;
const storedProfiles = () => JSON.parse(readFileSync(session.abs(".code_zov/run_profiles.json"), "utf8"));

const output = (profile, on = page) => ide(on).locator(`.run-pane[data-profile="${profile}"]`);

async function outputText(profile, on = page) {
  return (await output(profile, on).locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
}

async function runStatus(profile, on = page) {
  return output(profile, on).locator(".run-state").innerText();
}

async function clickRun(on = page) {
  await ide(on).getByRole("toolbar", { name: "Editor actions" }).getByRole("button", { name: "Run", exact: true }).click();
}

// The modal the back end's question became: its title, its text; answered with `button`, or with the
// key `press` (the answer's own, pressed in the dialog).
async function answerDialog(title, button, { check = null, on = page, press = null } = {}) {
  const dialog = ide(on).getByRole("dialog", { name: title });
  await dialog.waitFor({ timeout: WAIT });
  const text = await dialog.innerText();
  if (check) await dialog.getByRole("checkbox", { name: check }).check();
  if (press) await on.keyboard.press(press);
  else await dialog.getByRole("button", { name: button, exact: true }).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT });
  return text;
}

async function showRunView(on = page) {
  const tab = ide(on).getByRole("tab", { name: "Run", exact: true });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
  await ide(on).locator('#run[data-state="loaded"]').waitFor({ timeout: WAIT });
}

async function sidebarTabs(on = page) {
  return ide(on).getByRole("tablist", { name: "Sidebar windows" }).getByRole("tab").evaluateAll((tabs) =>
    tabs.map((tab) => ({ title: tab.querySelector(".sidebar-tab-label").textContent, host: tab.dataset.host,
                         kind: tab.dataset.kind, selected: tab.getAttribute("aria-selected") })));
}

async function showSidebar(on = page) {
  const toggle = ide(on).getByRole("button", { name: "Sidebar", exact: true });
  if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
  await ide(on).locator('#sidebar[data-registered="true"]').waitFor({ timeout: WAIT });
}

const scenarios = {
  // Hidden at first; the toolbar's button shows it, the command (from the palette, then by its keys)
  // hides and shows it; a reload keeps what was chosen last.
  async sidebar_toggle() {
    await openApp();
    const toggle = ide().getByRole("button", { name: "Sidebar", exact: true });
    const state = async () => ({ shown: await ide().locator("#sidebar").isVisible(), pressed: await toggle.getAttribute("aria-pressed"),
                                 split: await ide().locator('[data-split="sidebar"]').isVisible() });
    const settled = (shown) => until(async () => { const now = await state(); return now.shown === shown && now; },
                                     `the sidebar ${shown ? "shown" : "hidden"}`);
    seen.initial = await state();
    await toggle.click();
    seen.clicked = await settled(true);
    await shot("sidebar_shown");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.reloadedShown = await settled(true);
    await ide().locator("#explorer").click();
    await session.runCommand("View: Toggle Sidebar");
    seen.commanded = await settled(false);
    await shot("sidebar_hidden");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.reloadedHidden = await settled(false);
    await ide().locator("#explorer").click();
    await page.keyboard.press("Control+Alt+B");
    seen.keyed = await settled(true);
  },


  // A file its profile runs: the unsaved line saved after the back end's question, the token and the
  // exit status in the profile's tab; a file no profile owns runs in the terminal; a file nothing runs.
  async play_token() {
    await openApp();
    await openInTree("hello.py");
    await waitOpened("hello.py");
    await typeAtEnd(`print("${config.token}")\nraise SystemExit(3)\n`);
    seen.dirtyBefore = await ide().locator(`.tab[data-path="${session.abs("hello.py")}"]`).getAttribute("data-dirty");
    await clickRun();
    seen.question = await answerDialog("Save drafts before running?", "Save and Run", { check: "Don't ask again" });
    await until(async () => (await runStatus("hello")) === "Exited with status 3", "the exit status of hello");
    seen.status = await runStatus("hello");
    seen.output = await outputText("hello");
    seen.tabSelected = await ide().getByRole("tablist", { name: "Terminals" }).getByRole("tab", { name: "hello", exact: true })
      .getAttribute("aria-selected");
    seen.dirtyAfter = await until(async () => {
      const dirty = await ide().locator(`.tab[data-path="${session.abs("hello.py")}"]`).getAttribute("data-dirty");
      return dirty === "false" ? dirty : null;
    }, "the played file's tab to be saved");
    await shot("played");

    // Run view: the profile's state is its exit.
    await showRunView();
    seen.viewState = await ide().locator('.run-profile[data-profile="hello"] .run-profile-state').innerText();
    await ide().getByRole("tab", { name: "Explorer", exact: true }).click();

    await openInTree("free.py");
    await waitOpened("free.py");
    await typeAtEnd("# edited\n");
    await page.keyboard.press("F5");
    // Ctrl+S answers Save and Run, as it answers Save in the page's other questions.
    seen.fallbackQuestion = await answerDialog("Save drafts before running?", "Save and Run",
                                               { check: "Don't ask again", press: "Control+s" });
    await ide().locator("#terminal:not([hidden])").waitFor({ timeout: WAIT });
    await until(async () => (await ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").innerText()).includes(config.token + "-free"),
                "the unowned file's output in the terminal");
    // A TypeScript file with a Node that cannot run it: Play says why and types nothing into the terminal.
    const runSaid = () => ide().locator('#status-bar [data-part="run"]').innerText();
    const terminalText = () => ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").innerText();
    await openInTree("src/compose.ts");
    await waitOpened("src/compose.ts");
    await page.keyboard.press("F5");
    seen.typescript = await until(async () => {
      const text = await runSaid();
      return text.startsWith(config.noRunner) ? text : null;
    }, "the answer for a TypeScript file", 10_000).catch(runSaid);
    seen.typescriptTyped = (await terminalText()).includes("compose.ts");
    await openInTree("notes.txt");
    await waitOpened("notes.txt");
    await page.keyboard.press("F5");
    seen.noRunner = await until(async () => {
      const text = await runSaid();
      return text ? text : null;
    }, "the answer for a file nothing runs");
    await shot("no_runner");
  },

  // F5 while Go to File, the command palette or the rename box is up runs nothing behind them; F5 in
  // the editor then runs the file (asking first, as it is edited).
  // A save the page asks for of a tab's unsaved text (`via` "play": Ctrl+S in Play's question, which
  // saves and runs it; "review": Review's Save All): the watcher's report of that text is the page's
  // own save, not a change on disk, also when it comes before the save's own news (held back here
  // until the tab is clean).
  async save_is_own() {
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("reason\u00a4save") || text.includes('"reason":"save"') });
    await openApp();
    await session.ideFrame().evaluate(() => {
      window.notices = [];
      const notice = document.querySelector(".editor-notice");
      new MutationObserver(() => window.notices.push(notice.textContent))
        .observe(notice, { childList: true, characterData: true, subtree: true });
    });
    await openInTree("free.py");
    await waitOpened("free.py");
    const acks = await session.mirrorAcks();
    await typeAtEnd("# edited\n");
    if (config.via === "play") {
      await page.keyboard.press("F5");
      await answerDialog("Save drafts before running?", "Save and Run", { press: "Control+s" });
      await until(async () => (await ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").innerText()).includes(config.token),
                  "the file's output in the terminal");
    } else {
      await session.mirrored(acks);
      await ide().getByRole("tab", { name: "Review", exact: true }).click();
      const review = ide().locator("#review");
      await until(async () => Number(await review.getAttribute("data-count")) === 1, "the draft in Review");
      await review.getByRole("button", { name: "Save All" }).click();
    }
    const tab = ide().locator(`.tab[data-path="${session.abs("free.py")}"]`);
    seen.dirty = await until(async () => { const dirty = await tab.getAttribute("data-dirty"); return dirty === "false" && dirty; },
                             "the saved tab clean", 10_000).catch(() => tab.getAttribute("data-dirty"));
    seen.heldSaves = held.heldCount();
    held.release();
    seen.notices = await session.ideFrame().evaluate(() => window.notices.filter(Boolean));
    seen.bar = await ide().locator(".editor-bar").isVisible();
  },

  async f5_over_the_editor() {
    const packets = await session.holdPackets({});
    await openApp();
    await openInTree("lib.js");
    await waitOpened("lib.js");
    await typeAtEnd("// edited\n");
    const boxes = { goToFile: ["Control+p", ide().getByRole("combobox", { name: "Go to file" })],
                    palette: ["F1", ide().getByRole("combobox", { name: "Command palette" })] };
    for (const [key, box] of Object.values(boxes)) {
      await page.keyboard.press(key);
      await box.waitFor({ timeout: WAIT });
      await page.keyboard.press("F5");
      await page.keyboard.press("Escape");
      await box.waitFor({ state: "detached", timeout: WAIT });
    }
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+ArrowRight");
    const rename = ide().locator(".rename-box input");
    await until(async () => {
      if (await rename.isVisible()) return true;
      await page.keyboard.press("F2");
      return rename.waitFor({ timeout: 2_000 }).then(() => true, () => false);
    }, "the rename box");
    await page.keyboard.press("F5");
    await page.keyboard.press("Escape");
    await rename.waitFor({ state: "hidden", timeout: WAIT });
    await page.keyboard.press("F5");
    const question = ide().getByRole("dialog", { name: "Save drafts before running?" });
    await question.waitFor({ timeout: WAIT });
    seen.runs = packets.asked("/ui_ipc", "ui.host.file.run");
    await question.getByRole("button", { name: "Cancel" }).click();
  },

  // A profile run from the Run view while the file in front was deleted says so, not that the file
  // in front changed.
  async run_over_a_deleted_file() {
    await openApp();
    await openInTree("gone.py");
    await waitOpened("gone.py");
    await session.ask("delete");
    await ide().locator(`.tab[data-path="${session.abs("gone.py")}"][data-gone=true]`).waitFor({ timeout: WAIT });
    await showRunView();
    await ide().getByRole("button", { name: "Run quick", exact: true }).click();
    const said = ide().locator('#status-bar [data-part="run"]');
    seen.said = await until(async () => (await said.innerText()) || null, "what Run says");
  },

  // A second Run of a running profile offers a restart; Stop in its tab ends it.
  async restart() {
    await openApp();
    await openInTree("loop.py");
    await waitOpened("loop.py");
    await clickRun();
    await until(async () => (await runStatus("loop")) === "Running" && (await outputText("loop")).includes("tick"),
                "loop to run");
    seen.firstShell = await output("loop").getAttribute("data-shell-id");
    await page.keyboard.press("F5");
    seen.question = await answerDialog("'loop' is running", "Restart");
    seen.secondShell = await until(async () => {
      const shell = await output("loop").getAttribute("data-shell-id");
      return shell && shell !== seen.firstShell && (await runStatus("loop")) === "Running" &&
             (await outputText("loop")).includes("tick") ? shell : null;
    }, "loop to run again in a new shell and print");
    await ide().getByRole("button", { name: "Stop loop", exact: true }).click();
    await until(async () => (await runStatus("loop")) === "Stopped.", "loop to stop");
    seen.status = await runStatus("loop");
    // The run's tab comes back with a reload, its output read again from the log.
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    const terminals = ide().getByRole("tablist", { name: "Terminals" });
    // The panel selects the project's terminal once it has listed them; the run's tab is chosen after.
    await terminals.getByRole("tab", { name: /^Terminal/ }).first().waitFor({ timeout: WAIT });
    const loopTab = terminals.getByRole("tab", { name: "loop", exact: true });
    seen.afterReload = await until(async () => {
      if ((await loopTab.getAttribute("aria-selected")) !== "true") await loopTab.click();
      const text = await outputText("loop").catch(() => "");
      return (await runStatus("loop").catch(() => "")) === "Stopped." && text.includes("tick") ? text : null;
    }, "the run's tab after a reload");
  },

  // Play before the terminal panel has listed the project's terminals: the run's tab, which Play
  // brought forward, stays in front once the panel's own tabs come.
  async play_before_terminals() {
    await openApp();
    await openInTree("loop.py");
    await waitOpened("loop.py");
    const held = await session.holdPackets({ fromPage: (text) => text.includes("shells.get") });
    await page.reload();
    await waitOpened("loop.py");
    await until(() => held.heldCount() > 0, "the panel's list of terminals asked for and held");
    await clickRun();
    // The Run view may say "Running" before Play's answer has brought the run's tab forward.
    await ide().locator('#terminal .run-tab[data-profile="loop"][aria-selected="true"]').waitFor({ timeout: WAIT });
    held.release();
    const terminals = ide().getByRole("tablist", { name: "Terminals" });
    await terminals.getByRole("tab", { name: /^Terminal/ }).first().waitFor({ timeout: WAIT });
    seen.inFront = await terminals.getByRole("tab", { selected: true }).innerText();
  },

  // A run started in one window has its tab and output in a second window, open before the start,
  // in a third opened after it and in the second after a reload; a tab closed there stays closed,
  // and the end of the run reaches the windows still showing it.
  async other_windows() {
    await openApp();
    const second = await session.newPage();
    await openApp(second);
    await openInTree("loop.py");
    await waitOpened("loop.py");
    await clickRun();
    await until(async () => (await runStatus("loop")) === "Running" && (await outputText("loop")).includes("tick"),
                "loop to run");
    const shell = await output("loop").getAttribute("data-shell-id");
    // A person in another window opens the terminal panel and picks the run's tab.
    const follows = async (on, what) => {
      await on.bringToFront();
      return until(async () => {
        if (!(await ide(on).locator("#terminal").isVisible())) await ide(on).locator('.panel-tab[data-panel="terminal"]').click();
        const tab = ide(on).locator('#terminal .run-tab[data-profile="loop"]');
        if (!(await tab.count())) return null;
        if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
        const text = await outputText("loop", on).catch(() => "");
        return (await runStatus("loop", on)) === "Running" && text.includes("tick") ? text : null;
      }, what);
    };
    seen.second = await follows(second, "the run's tab in the second window");
    seen.secondShell = await output("loop", second).getAttribute("data-shell-id");
    await shot("second_window", second);
    const third = await session.newPage();
    await openApp(third);
    seen.third = await follows(third, "the run's tab in a window opened after the start");
    await second.reload();
    await ide(second).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.reloaded = await follows(second, "the run's tab in the second window after a reload");
    await ide(second).locator('[aria-label="Close run loop"]').click();
    await second.reload();
    await ide(second).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await ide(second).locator("#terminal .terminal-tab:not(.run-tab)").first().waitFor({ state: "attached", timeout: WAIT });
    // The reloaded window has asked for the state, and its answer names the run: the tab stays closed.
    await showRunView(second);
    await ide(second).locator('.run-profile[data-profile="loop"][data-state="running"]').waitFor({ timeout: WAIT });
    seen.closedStays = await output("loop", second).count();
    await page.bringToFront();
    await ide().getByRole("button", { name: "Stop loop", exact: true }).click();
    await third.bringToFront();
    seen.thirdEnd = await until(async () => {
      const status = await runStatus("loop", third);
      return status && !/^(Running|Stopping)/.test(status) ? status : null;
    }, "the end of the run in the third window");
    seen.shell = shell;
  },

  // Play of a file no profile owns: what the status bar says of it goes once the program in the
  // terminal has ended.
  async terminal_command_ends() {
    await openApp();
    await openInTree("slow.py");
    await waitOpened("slow.py");
    await page.keyboard.press("F5");
    const status = ide().locator('#status-bar [data-part="run"]');
    seen.during = await until(async () => (await status.innerText()) || null, "what Play says");
    await until(async () => (await ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").innerText())
      .includes(config.token), "the program's output in the terminal");
    seen.after = await until(async () => ((await status.innerText()) === "" ? "cleared" : null),
                             async () => "the sentence to go once the program ended, still: " + await status.innerText());
    await shot("terminal_command_ended");
  },

  // A file two profiles own: the back end's choice is a pick; the one picked runs in its own tab.
  async choose() {
    await openApp();
    await openInTree("both.py");
    await waitOpened("both.py");
    await clickRun();
    const picker = ide().getByRole("dialog", { name: "Choose which Run Profile owns this file" });
    await picker.waitFor({ timeout: WAIT });
    seen.choices = await picker.getByRole("option").evaluateAll((rows) => rows.map((row) => row.textContent));
    await picker.getByRole("option", { name: /^second/ }).click();
    await until(async () => (await runStatus("second")) === "Exited with status 0", "second to run");
    seen.output = await outputText("second");
    seen.firstTabs = await output("first").count();
  },

  // Stop while Play waits for the profile's URL: Play ends at once, and the next Play is taken.
  async cancel() {
    await openApp();
    await showRunView();
    await ide().getByRole("tab", { name: "Explorer", exact: true }).click();
    await openInTree("slow.py");
    await waitOpened("slow.py");
    await clickRun();
    await showRunView();
    const stop = ide().getByRole("button", { name: "Stop slow", exact: true });
    await stop.waitFor({ timeout: WAIT });
    seen.waiting = await ide().locator('.run-profile[data-profile="slow"] .run-profile-state').innerText();
    await stop.click();
    const status = ide().locator('#status-bar [data-part="run"]');
    seen.cancelled = await until(async () => {
      const text = await status.innerText();
      return text ? text : null;
    }, "Play to end");
    await clickRun();
    seen.again = await until(async () => {
      const text = await status.innerText();
      return text && text !== seen.cancelled ? text : null;
    }, "the next Play to be taken");
  },

  // A development server's page through the tunnel, its own path "/app.js" included; Stop closes it,
  // the sidebar saying that the preview ended.
  async preview() {
    const direct = [];
    page.on("request", (request) => {
      if (new URL(request.url()).port === String(config.port)) direct.push(request.url());
    });
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const frameNode = ide().locator('.sidebar-iframe');
    await frameNode.waitFor({ timeout: WAIT });
    seen.src = await frameNode.getAttribute("src");
    seen.sandbox = await frameNode.getAttribute("sandbox");
    const frame = await until(() => page.frames().find((candidate) => candidate.url().includes("/preview/")),
                              "the preview frame");
    seen.frameText = await until(async () => {
      const text = await frame.locator("body").innerText().catch(() => "");
      return text.includes("script ran") ? text : null;
    }, "the development server's page in the preview");
    seen.tabs = await sidebarTabs();
    seen.runState = await runStatus("web");
    seen.viewState = await ide().locator('.run-profile[data-profile="web"] .run-profile-state').textContent();
    await shot("preview");
    await ide().getByRole("button", { name: "Stop web", exact: true }).click();
    await until(async () => (await sidebarTabs()).length === 0, "the preview window to close");
    const said = ide().locator("#sidebar .sidebar-message");
    seen.sidebarSaid = await until(async () => { const text = await said.innerText(); return text && text; },
                                   "the sidebar's word on the preview", 10_000).catch(() => "");
    seen.runAgainOffered = await said.getByRole("button", { name: "Run it again" }).count();
    seen.stoppedState = await until(async () => {
      const status = await runStatus("web");
      return status === "Stopped." ? status : null;
    }, "web to be stopped");
    seen.direct = direct;
  },

  // An address typed on the port of a running profile's route opens through that route, as the
  // window the run opened does.
  async address_on_a_run_port() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    await until(async () => (await sidebarTabs()).length === 1, "the run's own window");
    for (const [index, address] of config.addresses.entries()) {
      await ide().getByRole("button", { name: "Open in the sidebar" }).click();
      await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
      const field = ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" });
      await field.waitFor({ timeout: WAIT });
      await page.keyboard.type(address);
      await page.keyboard.press("Enter");
      await until(async () => (await sidebarTabs()).length === index + 2, "the window of " + address);
    }
    const active = ide().locator("#sidebar .sidebar-frame:not([hidden])");
    seen.notes = await ide().locator("#sidebar .sidebar-note").allInnerTexts();
    const frameNode = active.locator(".sidebar-iframe");
    await frameNode.waitFor({ timeout: WAIT });
    seen.src = await frameNode.getAttribute("src");
    const frame = await until(() => page.frames().find((candidate) => candidate.url().includes("/other.html")),
                              "the other page's frame");
    seen.frameText = await until(async () => {
      const text = await frame.locator("body").innerText().catch(() => "");
      return text.includes("the other page") ? text : null;
    }, "the other page through the route");
    seen.sources = await ide().locator("#sidebar .sidebar-iframe").evaluateAll((all) => all.map((node) => node.getAttribute("src")));
    await session.shotSizesAndThemes("address_on_a_run_port");
  },

  // A run's preview and a web address typed on its port, then Stop in the Run view: every place says
  // the run was stopped, the address's window says its preview ended with its run and offers to run it
  // again, the ended address itself answers the same; Run it again brings the page back.
  async stopped_preview() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    await until(async () => (await sidebarTabs()).length === 1, "the run's own window");
    await ide().getByRole("button", { name: "Open in the sidebar" }).click();
    await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
    await ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" }).waitFor({ timeout: WAIT });
    await page.keyboard.type(config.address);
    await page.keyboard.press("Enter");
    await until(async () => (await sidebarTabs()).length === 2, "the typed address's window");
    const typed = (await sidebarTabs())[1].host;
    const frameNode = ide().locator("#sidebar .sidebar-frame:not([hidden]) .sidebar-iframe");
    await frameNode.waitFor({ timeout: WAIT });
    seen.src = await frameNode.getAttribute("src");
    await until(() => page.frames().find((candidate) => candidate.url().includes("/other.html")), "the typed address's page");
    // What the status bar says of the run, however briefly.
    await session.ideFrame().evaluate(() => {
      const item = document.querySelector('#status-bar [data-part="run"]');
      window.runSaid = [];
      new MutationObserver(() => window.runSaid.push(item.textContent)).observe(item, { childList: true, characterData: true,
                                                                                       subtree: true });
    });
    const other = await session.newPage();
    await openApp(other);
    await until(async () => (await runStatus("web", other).catch(() => "")) === "Running", "the run in the other window");
    await showRunView();
    await ide().getByRole("list", { name: "Run profiles" }).getByRole("button", { name: "Stop web", exact: true }).click();
    await until(async () => (await sidebarTabs()).length === 1, "the run's own window to close");
    const note = ide().locator("#sidebar .sidebar-frame:not([hidden]) .sidebar-note");
    seen.note = await until(async () => (await note.count()) && (await note.innerText()), "the typed address's note");
    seen.runState = await until(async () => { const text = await runStatus("web"); return text !== "Running" && text; },
                                "the run's tab to say it ended");
    seen.viewState = await ide().locator('.run-profile[data-profile="web"] .run-profile-state').innerText();
    seen.otherState = await until(async () => { const text = await runStatus("web", other); return text !== "Running" && text; },
                                  "the other window's run tab to say it ended");
    seen.said = await session.ideFrame().evaluate(() => window.runSaid.filter(Boolean));
    await session.shotSizesAndThemes("stopped_preview");
    // The ended address, loaded as the frame would (its 404 is what is looked at, not a fault).
    const ended = await session.context.newPage();
    const answer = await ended.goto(seen.src).catch((error) => ({ failed: error.message }));
    seen.endedAddress = answer.failed ? { failed: answer.failed } : { status: answer.status(), text: (await ended.locator("body").innerText()).trim() };
    await ended.close();
    await note.getByRole("button", { name: "Run it again" }).click();
    // The run opens its own window in front; the typed address's has its page again too.
    await until(async () => (await sidebarTabs()).length === 2, "the run's own window again");
    await ide().locator(`#sidebar .sidebar-tab[data-host="${typed}"]`).click();
    seen.again = await until(async () => {
      const frame = page.frames().find((candidate) => candidate.url().includes("/other.html"));
      const text = frame ? await frame.locator("body").innerText().catch(() => "") : "";
      return text.includes("the other page") && text;
    }, "the typed address's page again");
  },

  // At 800x600, with an unsaved file, the language back end's state and what Play said last: every item
  // of the status bar shows whole or shortened in its place, none past the bar's end, and the
  // editor's "Discard changes" covers none of the file's lines.
  async narrow_window() {
    await openApp();
    await openInTree("notes.txt");
    await waitOpened("notes.txt");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("F5");
    const bar = ide().locator("#status-bar");
    await until(async () => (await bar.locator('[data-part="run"]').innerText()) !== "", "what Play says");
    await typeAtEnd("more text\n");
    seen.sizes = {};
    for (const [width, height, diff] of [[1280, 800, false], [800, 600, false], [800, 600, true]]) {
      await page.setViewportSize({ width, height });
      if (diff) {
        await session.ideFrame().evaluate((path) => import("./bundle/main.mjs").then((page) => page.openChanges(path)),
                                          session.abs("notes.txt"));
        await ide().locator(".editor-diff-host:not([hidden]) .view-line").first().waitFor({ timeout: WAIT });
      }
      seen.sizes[width + "x" + height + (diff ? " diff" : "")] = await session.ideFrame().evaluate(() => {
        const box = (node) => node.getBoundingClientRect();
        const status = document.getElementById("status-bar");
        const end = box(status).right;
        const items = [...status.children].filter((item) => !item.hidden && item.textContent);
        const discard = document.querySelector(".editor-discard");
        const firstLine = document.querySelector(".editor-host:not([hidden]) .view-line, .editor-diff-host:not([hidden]) .modified .view-line");
        const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        return {
          past: items.filter((item) => box(item).right > end + 0.5).map((item) => item.dataset.part),
          clipped: items.filter((item) => item.scrollWidth > item.clientWidth + 1 && !item.title)
            .map((item) => item.dataset.part),
          discardShown: Boolean(discard) && !discard.hidden,
          discardOverLine: Boolean(discard && firstLine) && !discard.hidden && overlaps(box(discard), box(firstLine)),
        };
      });
    }
    await session.shotSizesAndThemes("narrow_window");
  },

  // A profile's Run button with the changes of a file in front (a diff over its buffer) runs the
  // profile, as it does with the file's own tab in front.
  async run_with_a_diff_in_front() {
    await openApp();
    await openInTree("hello.py");
    await waitOpened("hello.py");
    await typeAtEnd(`print("${config.token}")\n`);
    await page.keyboard.press("Control+s");
    await until(async () => (await ide().locator(`.tab[data-path="${session.abs("hello.py")}"]`).getAttribute("data-dirty")) === "false",
                "hello.py saved");
    await ide().getByRole("tab", { name: "Source Control", exact: true }).click();
    const row = ide().locator('#scm .scm-group[data-group="changes"] li[data-path="hello.py"]');
    await row.locator(".scm-open").click();
    await ide().locator('#editor .tab.active[data-kind="diff"]').waitFor({ timeout: WAIT });
    await showRunView();
    await ide().getByRole("list", { name: "Run profiles" }).getByRole("button", { name: "Run hello", exact: true }).click();
    // The terminal paints the output a moment after the status has changed.
    seen.status = await until(async () => {
      const text = await runStatus("hello").catch(() => "");
      return /^Exited/.test(text) && (await outputText("hello")).includes(config.token) && text;
    }, async () => "hello to run; the status bar says " +
                   JSON.stringify(await ide().locator('#status-bar [data-part="run"]').innerText()));
    seen.output = await outputText("hello");
    await shot("run_with_a_diff_in_front");
  },

  // A preview on the preview origin: an ordinary application works in it (its script, its own API,
  // localStorage across a reload, cookies of the script's and of the server's, a form post answered
  // with a redirect, a link to "/attack"), and the hostile page it links to reaches nothing of this page.
  async preview_origin() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const frameNode = ide().locator(".sidebar-iframe");
    await frameNode.waitFor({ timeout: WAIT });
    seen.src = await frameNode.getAttribute("src");
    const previewFrame = (other = null) => until(
      () => page.frames().find((candidate) => candidate.url().includes("/preview/") && candidate !== other), "the preview frame");
    let frame = await previewFrame();
    const shown = (selector, ready, what) => until(async () => {
      const text = await frame.locator(selector).innerText({ timeout: 1000 }).catch(() => "");
      return ready(text) ? text : null;
    }, what);
    seen.api = await shown("#api", (text) => text.startsWith("api ping"), "the application's own API");
    seen.stored = await shown("#stored", (text) => text.startsWith("visits"), "the application's storage");
    await frame.getByRole("button", { name: "Send" }).click();
    seen.done = await shown("#done", (text) => text.startsWith("name"), "the form's redirect");
    seen.doneUrl = frame.url();
    await frame.evaluate(() => history.back());
    seen.storedAgain = await shown("#stored", (text) => text !== seen.stored && text.startsWith("visits"),
                                   "the application again, its storage kept");
    // A save of a file the running profile owns loads the preview afresh.
    await session.typeAtEnd("<!-- saved -->");
    await session.save();
    frame = await previewFrame(frame);
    seen.storedAfterSave = await shown("#stored", (text) => text !== seen.storedAgain && text.startsWith("visits"),
                                       "the preview loaded afresh after the save");
    // What the browser says of the refused attempts is the test's to read, not the page's problems.
    const before = seen.problems.length;
    await frame.getByRole("link", { name: "attack" }).click();
    seen.results = JSON.parse(await shown("#results", (text) => text.startsWith("{"), "the hostile page's attempts"));
    seen.refusals = seen.problems.splice(before);
    seen.attackUrl = frame.url();
    seen.ideUrl = page.url();
    seen.ideStorage = await session.ideFrame().evaluate(() => localStorage.length);
    await shot("preview_origin");
  },

  // The Page Preview's own reload: a project file changed on disk (not saved in the editor) loads the
  // preview afresh.
  async page_preview_reload() {
    await openApp();
    await openInTree("index.html");
    await waitOpened("index.html");
    await clickRun();
    await ide().locator(".sidebar-iframe").waitFor({ timeout: WAIT });
    const text = () => until(async () => {
      const frame = page.frames().find((candidate) => candidate.url().includes("/preview/"));
      return frame && await frame.locator("#v").innerText({ timeout: 1000 }).catch(() => null);
    }, "the previewed page");
    seen.before = await text();
    await session.ask("change");
    seen.after = await until(async () => { const now = await text(); return now !== seen.before && now; },
                             "the preview loaded afresh");
    await shot("page_preview_reload");
  },

  // Profiles added, refused with the error on its field, corrected, deleted; the Page Preview profile.
  async profiles() {
    await openApp();
    await showRunView();
    const run = ide().locator("#run");
    await run.getByRole("button", { name: "Add run profile" }).click();
    const form = run.getByRole("form", { name: "New run profile" });
    await form.getByLabel("Profile ID").fill("api");
    await form.getByLabel("Runner").selectOption("custom");
    await form.getByLabel("Included Files").fill("api/*.py");
    await form.getByLabel("Exec", { exact: true }).fill("/usr/bin/python3 api/main.py");
    await form.getByLabel("Working Directory").fill("api");
    await form.getByLabel("Environment", { exact: true }).fill('{"MODE": "test"}');
    await form.getByLabel("Open a preview once the URL answers").check();
    await form.getByLabel("Sidebar URL", { exact: true }).fill("http://127.0.0.1:8765/");
    await form.getByRole("button", { name: "Save" }).click();
    await run.locator('.run-profile[data-profile="api"]').waitFor({ timeout: WAIT });
    seen.added = await run.locator('.run-profile[data-profile="api"]').innerText();
    seen.afterAdd = storedProfiles();

    await run.getByRole("button", { name: "Edit api" }).click();
    const edit = run.getByRole("form", { name: "Edit run profile" });
    await edit.getByLabel("Preferred Client Port").fill("70000");
    await edit.getByRole("button", { name: "Save" }).click();
    const portField = edit.locator('[data-field="port"]');
    seen.portError = await until(async () => {
      const text = await portField.locator(".run-field-error").innerText();
      return text ? text : null;
    }, "the port's error");
    seen.portInvalid = await edit.getByLabel("Preferred Client Port").getAttribute("aria-invalid");
    await shot("refused");
    await edit.getByLabel("Preferred Client Port").fill("8765");
    await edit.getByLabel("Sidebar URL", { exact: true }).fill("http://127.0.0.1:8765/api/");
    await edit.getByRole("button", { name: "Save" }).click();
    await edit.waitFor({ state: "detached", timeout: WAIT });
    seen.afterEdit = storedProfiles();

    await run.getByRole("button", { name: "Add Page Preview profile" }).click();
    await run.locator('.run-profile[data-profile="page-preview"]').waitFor({ timeout: WAIT });

    await run.getByRole("button", { name: "Delete api" }).click();
    await answerDialog("Delete run profile", "Delete");
    await run.locator('.run-profile[data-profile="api"]').waitFor({ state: "detached", timeout: WAIT });
    seen.left = await run.locator(".run-profile").evaluateAll((rows) => rows.map((row) => row.dataset.profile));
  },

  // Two extension webview windows, made as the adapter makes them: each in its sandboxed frame;
  // "Reload Webview" drops this tab's webview state first; closing one closes the extension's view, and
  // an extension that refuses says so.
  async webview() {
    await openApp();
    await showSidebar();
    const made = await session.ideFrame().evaluate(({ project, url }) => new Promise((resolve) => {
      const socket = io("/sidebar_ipc", { path: "/api/app/code_zov/socket.io", transports: ["websocket"], forceNew: true });
      const client_id = sessionStorage.getItem("zov.clientInstanceId");
      socket.on("connect", async () => {
        await socket.emitWithAck("rpc", { jsonrpc: "2.0", id: 1, method: "sidebar.register", params: { role: "iframe", app: "demo" } });
        const hosts = [];
        for (const [index, view] of [[1, "Preview"], [2, "Outline"]]) {
          const host = "webview-" + index;
          const surface = { dto: "ExtensionWebviewSurface", version: 1, surfaceId: "surface-" + index, hostId: host,
                            workspaceId: "workspace", projectPath: project, extensionId: "demo.views", viewId: view,
                            surfaceKind: "view", url };
          const reply = await socket.emitWithAck("rpc", { jsonrpc: "2.0", id: 1 + index, method: "sidebar.window.create", params: {
            kind: "url", url, host_id: host, title: view, activate: false, client_id, webviewSurface: surface } });
          hosts.push(reply.result ? reply.result.window.host_id : JSON.stringify(reply.error));
        }
        socket.close();
        resolve(hosts);
      });
    }), { project: config.project, url: config.webUrl });
    seen.made = made;
    seen.clientInstanceId = await session.ideFrame().evaluate(() => sessionStorage.getItem("zov.clientInstanceId"));
    await until(async () => (await sidebarTabs()).length === 2, "the webview windows");
    seen.tabs = await sidebarTabs();
    const frame = ide().locator('.sidebar-iframe[data-host="webview-1"]');
    seen.src = await frame.getAttribute("src");
    seen.sandbox = await frame.getAttribute("sandbox");
    await shot("webviews");

    const logged = (method, count) => until(() => {
      const lines = readFileSync(config.adapterLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
      const found = lines.filter((line) => line.method === method);
      return found.length >= count ? found : null;
    }, "the adapter to get " + method);
    await ide().getByRole("tab", { name: /Preview/ }).click({ button: "right" });
    await ide().getByRole("menu", { name: "Window actions" }).getByRole("menuitem", { name: "Reload Webview" }).click();
    await logged("vscode.webview.clientState.reset", 1);
    await frame.waitFor({ timeout: WAIT });
    seen.reloadedSrc = await frame.getAttribute("src");

    await ide().locator('.sidebar-tab [aria-label="Close Preview"]').click();
    await logged("vscode.webview.dispose", 1);
    await until(async () => (await sidebarTabs()).length === 1, "the first webview window to close");
    await ide().locator('.sidebar-tab [aria-label="Close Outline"]').click();
    await logged("vscode.webview.dispose", 2);
    seen.refused = await until(async () => {
      const text = await ide().locator(".sidebar-message").innerText();
      return text ? text : null;
    }, "the extension's refusal");
    seen.left = await sidebarTabs();
  },

  // Another project opened in this window: the sidebar's working folder follows.
  async cwd_switch() {
    await openApp();
    await showSidebar();
    seen.before = await until(() => ide().locator("#sidebar").getAttribute("data-cwd"), "the first working folder");
    await ide().getByRole("button", { name: "Projects" }).click();
    await ide().getByRole("textbox", { name: "Folder path" }).fill(config.other);
    await ide().getByRole("button", { name: "Open folder" }).click();
    const confirm = ide().locator(".projects-confirm");
    await confirm.getByRole("button", { name: "Switch" }).click({ timeout: WAIT });
    await ide().locator(`#ide[data-project="${config.other}"]`).waitFor({ timeout: WAIT });
    seen.after = await until(async () => {
      const cwd = await ide().locator("#sidebar").getAttribute("data-cwd").catch(() => null);
      return cwd === config.other ? cwd : null;
    }, "the working folder of the other project");
  },

  // Web addresses put into the field that holds "https://": pasted over it, pasted after it, and typed
  // without a scheme. One that carries its own scheme is taken as it is.
  async web_address_typed() {
    await openApp();
    await showSidebar();
    const frames = ide().locator(".sidebar-iframe");
    for (const [index, [how, address]] of config.addresses.entries()) {
      await ide().getByRole("button", { name: "Open in the sidebar" }).click();
      await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
      const field = ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" });
      await field.waitFor({ timeout: WAIT });
      if (index === 0) await shot("web_address_asked");
      if (how === "after") await page.keyboard.press("End");
      // A paste puts its text in at once, over the selection; typing goes key by key.
      if (how === "typed") await page.keyboard.type(address);
      else await page.keyboard.insertText(address);
      await page.keyboard.press("Enter");
      await until(async () => (await sidebarTabs()).length === index + 1, "the window of " + address);
    }
    // Each window shows its page or its note once its route has been asked for, after its tab.
    const shown = ide().locator("#sidebar .sidebar-frame > .sidebar-iframe, #sidebar .sidebar-frame > .sidebar-note");
    await until(async () => (await shown.count()) === config.addresses.length, "each window's page or note");
    seen.sources = await frames.evaluateAll((all) => all.map((frame) => frame.getAttribute("src")));
    seen.notes = await ide().locator("#sidebar .sidebar-note").allInnerTexts();
    seen.titles = (await sidebarTabs()).map((tab) => tab.title);
    await shot("web_addresses");
  },

  // An app window and a URL window; back in their order after a reload; one closed and one moved in a
  // second browser window, and the first follows.
  async sidebar() {
    await openApp();
    await showSidebar();
    await ide().getByRole("button", { name: "Open in the sidebar" }).click();
    await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Notes" }).click();
    await until(async () => (await sidebarTabs()).length === 1, "the app window");
    await ide().getByRole("button", { name: "Open in the sidebar" }).click();
    await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
    const asked = ide().getByRole("dialog", { name: "Open a web address" });
    await asked.getByLabel("Address").fill(config.webUrl);
    await asked.getByRole("button", { name: "Open" }).click();
    await until(async () => (await sidebarTabs()).length === 2, "the URL window");
    seen.opened = await sidebarTabs();
    seen.urlSrc = await ide().locator(`.sidebar-iframe[data-host="${seen.opened[1].host}"]`).getAttribute("src");
    seen.cwd = await ide().locator("#sidebar").getAttribute("data-cwd");
    await shot("two_windows");
    // Its split drags it wider.
    const widthOf = async () => Math.round((await ide().locator("#sidebar").boundingBox()).width);
    const split = await ide().locator('[data-split="sidebar"]').boundingBox();
    seen.widthBefore = await widthOf();
    await page.mouse.move(split.x + split.width / 2, split.y + split.height / 2);
    await page.mouse.down();
    await page.mouse.move(split.x - 120, split.y + split.height / 2, { steps: 5 });
    await page.mouse.up();
    seen.widthAfter = await widthOf();

    // The Notes app in its window asks for a document: it opens in this window's editor; the file
    // mentioned from the editor reaches the app.
    await ide().getByRole("tab", { name: /Notes/ }).click();
    const appFrame = ide().locator(`.sidebar-iframe[data-host="${seen.opened[0].host}"]`);
    seen.appFrame = { src: await appFrame.getAttribute("src"), sandbox: await appFrame.getAttribute("sandbox"),
                      visible: await appFrame.isVisible() };
    const readme = session.abs("README.md");
    const opened = await session.ideFrame().evaluate(({ path }) => new Promise((resolve) => {
      const socket = io("/sidebar_ipc", { path: "/api/app/code_zov/socket.io", transports: ["websocket"], forceNew: true });
      window.notesApp = { socket, mentions: [] };
      socket.on("rpc.notify", (message) => {
        if (message && message.method === "sidebar.mention") window.notesApp.mentions.push(message.params);
      });
      socket.on("connect", async () => {
        await socket.emitWithAck("rpc", { jsonrpc: "2.0", id: 1, method: "sidebar.register",
                                          params: { role: "iframe", app: "notes" } });
        resolve(await socket.emitWithAck("rpc", { jsonrpc: "2.0", id: 2, method: "sidebar.file.open", params: {
          path, client_id: sessionStorage.getItem("zov.clientInstanceId") } }));
      });
    }), { path: readme });
    seen.fileOpen = opened.result;
    await ide().locator(`.tab[data-path="${readme}"]`).waitFor({ timeout: WAIT });
    seen.openedInEditor = await ide().locator("#editor").getAttribute("data-active-path");
    await ide().locator(`.tab[data-path="${readme}"]`).click({ button: "right" });
    await ide().getByRole("menu", { name: "Tab actions" }).getByRole("menuitem", { name: "Mention in Sidebar" }).click();
    seen.mentions = await until(() => session.ideFrame().evaluate(() =>
      (window.notesApp.mentions.length ? window.notesApp.mentions : null)), "the mention at the app");
    // The app says it is ready: its tab shows it.
    await session.ideFrame().evaluate((host) => window.notesApp.socket.emitWithAck("rpc", {
      jsonrpc: "2.0", id: 3, method: "sidebar.window.readiness.update", params: { host_id: host, readiness: { status: "ready" } } }),
    seen.opened[0].host);
    await ide().locator(`.sidebar-tab[data-host="${seen.opened[0].host}"][data-readiness="ready"]`).waitFor({ timeout: WAIT });

    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await until(async () => (await sidebarTabs()).length === 2, "the windows after the reload");
    seen.reloaded = await sidebarTabs();

    const other = await session.newPage();
    await openApp(other);
    await until(async () => (await sidebarTabs(other)).length === 2, "the windows in the second browser window");
    seen.second = await sidebarTabs(other);
    seen.hosts = await until(async () => {
      const hosts = await ide().locator("#sidebar").getAttribute("data-hosts");
      return hosts === "2" ? hosts : null;
    }, "the presence of two sidebar hosts");
    await ide(other).getByRole("tab", { name: /Notes/ }).click({ button: "right" });
    await ide(other).getByRole("menu", { name: "Window actions" }).getByRole("menuitem", { name: "Move Right" }).click();
    await until(async () => (await sidebarTabs()).map((tab) => tab.title).join() === seen.opened.map((tab) => tab.title).reverse().join(),
                "the first window to show the move");
    seen.moved = await sidebarTabs();
    await ide(other).locator('.sidebar-tab [aria-label="Close Notes"]').click();
    await until(async () => (await sidebarTabs()).length === 1, "the first window to follow the close");
    seen.followed = await sidebarTabs();
    await shot("followed");

    // At 800×600 the sidebar, the editor and the side view all keep room.
    await page.setViewportSize({ width: 800, height: 600 });
    await showRunView();
    seen.narrow = await session.ideFrame().evaluate(() => Object.fromEntries(["#sidebar", "#editor", "#side"].map((id) => {
      const box = document.querySelector(id).getBoundingClientRect();
      return [id, { left: Math.round(box.left), right: Math.round(box.right), width: Math.round(box.width) }];
    })));
    await shot("narrow");
  },
};

await session.run(scenarios);
