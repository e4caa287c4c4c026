// The IDE page's terminal panel in headless Debian chromium, driven as a user drives it, one scenario
// per run (see ide_support.mjs):   node terminal_page.mjs <scenario> <config json>
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp } = session;

const panel = () => ide().locator("#terminal");
const shownPane = () => panel().locator(".terminal-pane:not([hidden])");
const tabs = () => panel().getByRole("tab");

async function shownLive() {
  await panel().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
}

// The shown terminal's screen: xterm paints only while its terminal is shown.
async function screen() {
  return (await shownPane().locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
}

async function typeIn(text) {
  await shownPane().locator(".terminal-host").click();
  await page.keyboard.type(text);
}

async function showing(pattern, what) {
  return until(async () => { const text = await screen(); return pattern.test(text) && text; }, what);
}

// The terminal of the `index`th tab, shown and live: its screen once it shows `pattern`.
async function shownTab(index, pattern, what) {
  await tabs().nth(index).click();
  await shownLive();
  return showing(pattern, what);
}

// What `stty size` says in the shown terminal, and the rows and columns the page's xterm has.
async function sizes(marker) {
  await typeIn(`echo ${marker}=$(stty size)=\n`);
  const text = await showing(new RegExp(marker + "=\\d+ \\d+="), "stty size in the terminal");
  const pane = shownPane();
  return { stty: text.match(new RegExp(marker + "=(\\d+ \\d+)="))[1],
           shown: `${await pane.getAttribute("data-rows")} ${await pane.getAttribute("data-cols")}` };
}

async function newTerminal(count) {
  await panel().locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
  await until(async () => (await tabs().count()) === count, count + " terminal tabs");
  await shownLive();
}

const scenarios = {
  // The project's own terminal and a new one each start at the size the page's terminal shows.
  async sizes() {
    await openApp();
    await shownLive();
    seen.first = await sizes("first");
    await newTerminal(2);
    seen.second = await sizes("second");
    seen.labels = await tabs().allInnerTexts();
    await shot("terminal_sizes");
  },

  // Two terminals run at once, each its own shell, and both come back after a reload; one closed
  // stays closed.
  async side_by_side() {
    await openApp();
    await shownLive();
    await typeIn("read line; echo got-$line\n");
    await newTerminal(2);
    await typeIn("echo two-$((2+2))\n");
    await showing(/\ntwo-4\s*\n/, "the second terminal's output");
    seen.labels = await tabs().allInnerTexts();
    await tabs().first().click();
    await shownLive();
    await typeIn("hello\n");
    seen.firstHasSecond = (await showing(/\ngot-hello\s*\n/, "the first terminal's command, waiting all along"))
      .includes("two-4");
    seen.secondHasFirst = (await shownTab(1, /two-4/, "the second terminal again")).includes("got-hello");
    await shot("two_terminals");

    await page.reload();
    await until(async () => (await tabs().count()) === 2, "both terminals after the reload");
    await until(async () => (await panel().locator(".terminal-pane[data-state=live]").count()) === 2,
                "both terminals live again");
    seen.restored = [await shownTab(0, /got-hello/, "the first screen again"),
                     await shownTab(1, /two-4/, "the second screen again")].map(Boolean);
    await panel().locator(`[aria-label^="Close ${seen.labels[1]}"]`).click();
    await until(async () => (await tabs().count()) === 1, "one terminal after closing the other");
    await page.reload();
    await shownLive();
    seen.afterClose = await tabs().allInnerTexts();
  },

  // Numbers are not given twice while their terminals are open: the project's own terminal closed, a
  // new one takes its number, and Play, which brings the project's own terminal back, takes the next.
  async numbers() {
    await openApp();
    await shownLive();
    await until(async () => /^Terminal \d+$/.test((await tabs().allInnerTexts())[0]), "the terminal's number");
    seen.first = await tabs().allInnerTexts();
    await panel().locator(`[aria-label^="Close ${seen.first[0]}"]`).click();
    await until(async () => (await tabs().count()) === 0, "no terminal left");
    await newTerminal(1);
    seen.renewed = await tabs().allInnerTexts();
    await session.openInTree("run.py");
    await session.waitOpened("run.py");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("F5");
    // Play may ask first whether to save the file.
    const asked = ide().getByRole("dialog", { name: "Save drafts before running?" });
    await until(async () => (await asked.count()) || (await tabs().count()) === 2, "the Play");
    if (await asked.count()) await asked.getByRole("button", { name: "Save and Run" }).click();
    await until(async () => (await tabs().count()) === 2, "the project's terminal of the Play");
    await shownTab(1, /played-42/, "the played file's output");
    seen.played = await tabs().allInnerTexts();
    await shot("terminal_numbers");
  },

  // A tab's own actions: the tab a person picks is the project's active terminal, which another window
  // shows first; a terminal renamed from its tab keeps its name across a reload, one too long is
  // refused; Kill ends its shell and Close removes it.
  async tab_actions() {
    await openApp();
    await shownLive();
    await newTerminal(2);
    await tabs().first().click();
    await shownLive();
    const other = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const second = await other.newPage();
    session.watch(second);
    await openApp(second);
    const otherPanel = ide(second).locator("#terminal");
    await otherPanel.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    seen.otherShows = await otherPanel.getByRole("tab", { selected: true }).innerText();

    const rename = async (title) => {
      await tabs().first().click({ button: "right" });
      await ide().getByRole("menuitem", { name: "Rename…" }).click();
      const dialog = ide().getByRole("dialog", { name: "Rename Terminal" });
      await dialog.getByLabel("Terminal name").fill(title);
      await dialog.getByRole("button", { name: "Rename" }).click();
    };
    await rename("build  ");
    await until(async () => (await tabs().first().innerText()) === "build", "the renamed tab");
    await until(async () => (await otherPanel.getByRole("tab").first().innerText()) === "build",
                "the other window's renamed tab");
    // A name too long is said while it is typed; Rename waits, the text kept as typed.
    await tabs().first().click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Rename…" }).click();
    const dialog = ide().getByRole("dialog", { name: "Rename Terminal" });
    const field = dialog.getByLabel("Terminal name");
    await field.fill("a title much too");
    seen.atTheLimit = await dialog.locator(".modal-problem").innerText();
    await field.press("End");
    await page.keyboard.type(" long");
    seen.tooLong = await dialog.locator(".modal-problem").innerText();
    seen.tooLongWaits = await dialog.getByRole("button", { name: "Rename" }).isDisabled();
    await field.press("Enter");
    seen.tooLongKept = await field.inputValue();
    await shot("terminal_name_too_long");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.reload();
    await until(async () => (await tabs().count()) === 2, "both terminals after the reload");
    seen.renamed = await tabs().allInnerTexts();
    await other.close();

    await tabs().first().click();
    await tabs().first().click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Kill Terminal" }).click();
    await panel().locator(".terminal-pane:not([hidden])[data-state=closed]").waitFor({ timeout: WAIT });
    seen.killed = await shownPane().locator(".terminal-ended").innerText();
    await shot("terminal_tab_actions");
    await tabs().nth(1).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Close" }).click();
    await until(async () => (await tabs().count()) === 1, "one tab after Close");
    await page.reload();
    await until(async () => (await panel().locator(".terminal-pane").count()) >= 1, "the panel after a reload");
    seen.afterReload = await tabs().allInnerTexts();
  },

  // Another app asks for a terminal in a folder (the test sends the intent for this window's client):
  // the page asks where it opens; "Open in Terminal Panel" starts a shell there and shows it.
  async asked_destination() {
    await session.context.addInitScript((id) => sessionStorage.setItem("zov.clientInstanceId", id),
                                        session.config.clientId);
    await openApp();
    await shownLive();
    await session.ask("intent");
    const dialog = ide().getByRole("dialog", { name: "Open a terminal?" });
    await dialog.waitFor({ timeout: WAIT });
    seen.question = await dialog.locator(".modal-message").innerText();
    await shot("terminal_destination");
    await dialog.getByRole("button", { name: "Open in Terminal Panel" }).click();
    await until(async () => (await tabs().count()) === 2, "the asked terminal's tab");
    await until(async () => (await tabs().nth(1).getAttribute("aria-selected")) === "true", "the asked terminal shown");
    await shownLive();
    await typeIn("pwd\n");
    const folder = session.config.directory.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    seen.pwd = Boolean(await showing(new RegExp("\\n" + folder + "\\s*\\n"), "the asked folder in the terminal"));

    await session.ask("intent");
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    seen.afterCancel = await session.ask("shells");
  },

  // Live output lost on the way (one output event dropped between the worker and the page): the
  // terminal asks for its screen again and shows everything the shell wrote.
  async lost_output() {
    let drop = false;
    let attachments = 0;
    await session.context.routeWebSocket(/\/api\/app\/code_zov\/socket\.io\//, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => server.send(message));
      server.onMessage((message) => {
        if (attachments > 0 && typeof message !== "string") {
          attachments -= 1;
          return;
        }
        const output = typeof message === "string" && message.match(/^4(2|5(\d+)-)\/terminal,\["terminal:output"/);
        if (drop && output) {
          drop = false;
          attachments = output[2] ? Number(output[2]) : 0;
          return;
        }
        socket.send(message);
      });
    });
    await openApp();
    await shownLive();
    await typeIn("echo ready-$((1+1))\n");
    await showing(/\nready-2\s*\n/, "the terminal's first output");
    drop = true;
    await typeIn("echo lost-$((2+3))\n");
    seen.screen = await showing(/\nlost-5\s*\n/, "the output after the lost event");
    seen.dropped = !drop;
  },

  // Delete on the tab of a terminal whose shell runs a program asks before it ends it: Cancel keeps
  // the terminal, Close Terminal ends it; the keyboard stays on the tabs, where Delete goes on.
  async close_running() {
    await openApp();
    await shownLive();
    await newTerminal(2);
    await typeIn(`sleep ${session.config.seconds}\n`);
    await session.ask("sleeping");
    const running = tabs().nth(1);
    seen.label = await running.innerText();
    await running.focus();
    await page.keyboard.press("Delete");
    const question = ide().getByRole("dialog", { name: `Close ${seen.label}?` });
    await question.waitFor({ timeout: WAIT });
    seen.question = await question.locator(".modal-message").innerText();
    seen.startsOn = await session.ideFrame().evaluate(() => document.activeElement && document.activeElement.textContent);
    await shot("terminal_close_running");
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached", timeout: WAIT });
    seen.keptTabs = await tabs().count();
    seen.afterCancel = await session.ask("still");
    await running.focus();
    await page.keyboard.press("Delete");
    await question.waitFor({ timeout: WAIT });
    await question.getByRole("button", { name: "Close Terminal" }).click();
    await until(async () => (await tabs().count()) === 1, "one terminal after the close");
    seen.afterClose = await session.ask("gone");
    seen.keyboardOn = await session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      return at && at.getAttribute("role") === "tab" ? at.textContent : at ? at.tagName : null;
    });
    // The shell at its prompt runs nothing: its close asks nothing.
    await page.keyboard.press("Delete");
    await until(async () => (await tabs().count()) === 0, "no terminal after Delete on an idle one");
    seen.keyboardAtLast = await session.ideFrame().evaluate(() => document.activeElement && document.activeElement.textContent);
  },

  // A shell that exited offers a new terminal in its place.
  // The window kept an ended terminal (its screen, its shell's id) longer than the shells' records
  // are kept: the shell is gone, and closing the Ended tab closes it all the same.
  async ended_shell_gone() {
    await openApp();
    await shownLive();
    await session.ideFrame().evaluate((project) => localStorage.setItem("zov.layout.endedTerminals:" + project,
      JSON.stringify([{ shellId: "vlm_1_1_1_1", label: "old", screen: "$ echo old\nold\n" }])), session.config.project);
    await page.reload();
    await openApp();
    const closer = panel().locator('[aria-label="Close Ended"]');
    await closer.waitFor({ timeout: WAIT });
    seen.before = await tabs().allInnerTexts();
    await closer.click();
    seen.after = await until(async () => { const now = await tabs().allInnerTexts(); return now.length === 1 && now; },
                             async () => "the Ended tab to go, not " + JSON.stringify(await tabs().allInnerTexts()));
    seen.notice = await panel().locator(".terminal-notice").innerText();
  },

  // A terminal that ended carries the time it ended, after an exit as after Kill: the terminals made
  // after it take the numbers the live ones leave free, and no two tabs share a name.
  async ended_names() {
    await openApp();
    await shownLive();
    const ended = async (count) => until(async () =>
      (await panel().locator(".terminal-tab-head[data-state=closed]").count()) === count, count + " ended tabs");
    await typeIn("exit\n");
    await ended(1);
    seen.afterExit = await tabs().allInnerTexts();
    await newTerminal(2);
    await tabs().nth(1).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Kill Terminal" }).click();
    await ended(2);
    seen.afterKill = await tabs().allInnerTexts();
    await newTerminal(3);
    seen.afterNew = await tabs().allInnerTexts();
  },

  // Shift+Tab takes the keyboard out of the terminal and sends the program nothing: `od -c` reading
  // the terminal sees the keys typed before and after it, and no ESC [ Z between them.
  async shift_tab_leaves() {
    await openApp();
    await shownLive();
    await typeIn("echo od-$((5+5)); od -c\n");
    await showing(/\nod-10\s*\n/, "od started");
    await page.keyboard.type("a");
    await page.keyboard.press("Shift+Tab");
    seen.left = await session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      return Boolean(at && at !== document.body && !at.closest(".terminal-host"));
    });
    await typeIn("b\n");
    await page.keyboard.press("Control+D");
    seen.od = await showing(/0000000[^\n]*\n\s*0000\d\d\d/, "what od read");
  },

  async exit_then_new() {
    await openApp();
    await shownLive();
    await typeIn("exit\n");
    await panel().locator(".terminal-pane:not([hidden])[data-state=closed]").waitFor({ timeout: WAIT });
    seen.ended = await shownPane().locator(".terminal-ended").innerText();
    await shot("terminal_ended");
    await shownPane().getByRole("button", { name: "New Terminal" }).click();
    await shownLive();
    await typeIn("echo back-$((3+3))\n");
    await showing(/\nback-6\s*\n/, "the new shell's output");
    seen.tabs = await tabs().count();
  },
};

await session.run(scenarios);
