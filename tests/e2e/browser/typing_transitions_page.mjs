// A person typing steadily into the files of the IDE page while, between and under the keys, a seeded
// random sequence of what moves the keyboard or takes the page away happens: a reload, Go to File, Go
// to Line, a tab chosen by its key, the worker killed, the server stopped and started again, another
// window's switch of the project and back, a server started again from another folder. Each run
// of keys is a mark of its own ("<7.12>": seed 7, mark 12), typed for the file that is in front once
// the move is made; the scenario says which file each mark was typed for and every file's text at the
// end, after a last reload.   node typing_transitions_page.mjs typing <config json>
// config: files (rel -> text), seed, steps, elsewhere (another project); the test answers "kill", "stop",
// "start" and "takeover" (a server started from elsewhere's folder on the port).
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, config, openInTree, waitOpened, modelText } = session;

// A small seeded generator (mulberry32), so that a seed is the same run everywhere.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const random = generator(config.seed);
const choose = (items) => items[Math.floor(random() * items.length)];
const files = Object.keys(config.files);
const KEY_DELAY_MS = 30;
let front = files[files.length - 1];
let marks = 0;
seen.marks = [];
seen.moves = [];

// The next mark, typed at a person's pace where the keyboard is, for `rel`.
async function typeMark(rel) {
  const mark = `<${config.seed}.${marks++}>`;
  seen.marks.push([mark, rel]);
  await page.keyboard.type(mark, { delay: KEY_DELAY_MS });
}

async function online() {
  await ide().locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
}

// Back with the file in front shown and the page connected; Start again pressed when the worker
// stopped twice within a minute.
async function settled() {
  const startAgain = page.getByRole("button", { name: "Start again" });
  await until(async () => (await startAgain.isVisible().catch(() => false)) ||
                           (await ide().locator("#ide[data-connection=online]").count()) > 0, "the page back");
  if (await startAgain.isVisible().catch(() => false)) {
    await startAgain.click();
    await online();
  }
  await waitOpened(front);
}

// A recent project opened from the Projects view of `on`, its Switch confirmed.
async function switchIn(on, path) {
  await ide(on).getByRole("button", { name: "Projects" }).click();
  await ide(on).locator(`#projects li[data-path="${path}"] button.projects-open`).click();
  await ide(on).locator(".projects-confirm").getByRole("button", { name: "Switch", exact: true }).click();
}

const shows = (path) => ide().locator(`#ide[data-project="${path}"]`).waitFor({ timeout: 3 * WAIT });

// A window of the app in another browser, opened the first time a move needs it.
let otherWindow = null;
async function another() {
  if (!otherWindow) {
    const context = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
    otherWindow = await context.newPage();
    session.watch(otherWindow);
    await openApp(otherWindow);
  }
  return otherWindow;
}

const moves = {
  // Typed from the moment the new page's first script runs (a key the browser gets before it has a
  // document of the page to give it to reaches nothing).
  async reload() {
    await page.reload({ waitUntil: "commit" });
    await until(() => page.evaluate(() => typeof window.zovShellKeys === "function").catch(() => false), "the new page");
    await typeMark(front);
  },
  async goToFile() {
    const other = choose(files.filter((rel) => rel !== front));
    await page.keyboard.press("Control+P");
    await page.keyboard.type(other, { delay: KEY_DELAY_MS });
    await page.keyboard.press("Enter");
    front = other;
    await typeMark(front);
  },
  async goToLine() {
    await page.keyboard.press("Control+G");
    await page.keyboard.type(String(1 + Math.floor(random() * 30)), { delay: KEY_DELAY_MS });
    await page.keyboard.press("Enter");
    await page.keyboard.press("End");
    await typeMark(front);
  },
  async tabKey() {
    const index = Math.floor(random() * files.length);
    await page.keyboard.press(`Alt+${index + 1}`);
    front = files[index];
    await typeMark(front);
  },
  async killWorker() {
    session.away(true);
    const typing = typeMark(front);
    await session.ask("kill");
    await typing;
  },
  // The other window switches the app to another project and back: this one follows both ways.
  async anotherWindowSwitches() {
    const other = await another();
    await ide(other).locator(`#ide[data-project="${config.project}"][data-connection=online]`).waitFor({ timeout: 3 * WAIT });
    await switchIn(other, config.elsewhere);
    await shows(config.elsewhere);
    await ide(other).locator(`#ide[data-project="${config.elsewhere}"][data-connection=online]`).waitFor({ timeout: 3 * WAIT });
    await switchIn(other, config.project);
    await shows(config.project);
  },
  // A server started again on the port from the other project's folder takes the port over: this
  // window shows that project, and goes back to its own from the Projects view.
  async serverFromAnotherFolder() {
    session.away(true);
    await session.ask("takeover");
    await shows(config.elsewhere);
    await online();
    session.away(false);
    await switchIn(page, config.project);
    await shows(config.project);
  },
  async restartServer() {
    session.away(true);
    await session.ask("stop");
    await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
    await typeMark(front);
    await session.ask("start");
  },
};

await session.run({
  async typing() {
    await openApp();
    for (const rel of files) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    await typeMark(front);
    for (let step = 0; step < config.steps; step++) {
      const name = choose(Object.keys(moves));
      seen.moves.push(name);
      await moves[name]();
      await settled();
      session.away(false);
      await typeMark(front);
    }
    // What every file holds once its last keys are kept in the browser, then after a reload.
    for (const rel of files) {
      await ide().locator(`.tab[data-path="${session.abs(rel)}"][data-kept="true"]`).waitFor({ timeout: WAIT });
    }
    await page.reload();
    await settled();
    seen.texts = {};
    for (const rel of files) {
      await page.keyboard.press(`Alt+${files.indexOf(rel) + 1}`);
      await waitOpened(rel);
      seen.texts[rel] = await until(async () => {
        const text = await modelText(rel);
        return text !== null && text;
      }, rel + "'s text");
    }
    await shot("typing");
  },
});
