// The code app's page as the UI host of its own editor, in headless Debian chromium: what it asks
// through the host's methods ("ui.host.*" on "/ui_ipc") for the gutter's comparison text, the
// Problems panel's copy, a file's scroll line and the editor's view state; one scenario per run
// (see ide_support.mjs):   node host_page.mjs <scenario> <config json>
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, openInTree, waitOpened, gutter } = session;

const editorView = () => session.ideFrame().evaluate(() => {
  const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
  return { wordWrap: view.getRawOptions().wordWrap, first: view.getVisibleRanges()[0].startLineNumber };
});

const scenarios = {
  // The gutter of a file changed since its commit is drawn from the text the host's method sends,
  // and follows a commit made outside the page.
  async gutter_from_host() {
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("README.md");
    await waitOpened("README.md");
    await until(async () => (await gutter()).added > 0, async () => "the gutter's marks, saw " + JSON.stringify(await gutter()));
    seen.before = await gutter();
    seen.askedHost = asked("/ui_ipc", "ui.host.editor.gitBaselines.get");
    seen.askedEditor = asked("/rpc/editor", "editor.gitBaselines.get");
    await shot("gutter_from_host");
    await session.ask("commit");
    await until(async () => { const marks = await gutter(); return !marks.added && !marks.modified && !marks.deleted; },
                async () => "the marks to go after the commit, saw " + JSON.stringify(await gutter()));
    seen.after = await gutter();
  },

  // Copy All Problems puts the editor's problems, as the host's issues dump has them, on the clipboard.
  async copy_all_problems() {
    await session.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.config.url });
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("src/bad.json");
    await waitOpened("src/bad.json");
    await until(() => session.ideFrame().evaluate(() => globalThis.monaco.editor.getModelMarkers({}).length > 0), "the JSON problems");
    await ide().getByRole("tab", { name: "Problems" }).click();
    await ide().locator("#problems .problem").first().waitFor({ timeout: WAIT });
    await ide().getByRole("button", { name: "Copy All Problems", exact: true }).click();
    await until(async () => /^Copied /.test(await ide().locator(".problems-status").innerText()), "the copy");
    seen.status = await ide().locator(".problems-status").innerText();
    seen.summary = await ide().locator(".problems-summary").innerText();
    seen.clipboard = await session.ideFrame().evaluate(() => navigator.clipboard.readText());
    seen.askedDump = asked("/ui_ipc", "ui.host.editor.issues.dump");
    await page.setViewportSize({ width: 800, height: 600 });
    await shot("copy_all_problems_800");
  },

  // A scroll of the file in front is told through the host's method too.
  async scroll_told_to_host() {
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("src/long.txt");
    await waitOpened("src/long.txt");
    await ide().locator(".editor-host .view-lines").hover();
    await until(async () => {
      await page.mouse.wheel(0, 400);
      return (await editorView()).first > 10;
    }, "the editor to scroll");
    await until(() => asked("/ui_ipc", "ui.host.state.fileScroll.update") > 0, "the host's scroll report");
    seen.first = (await editorView()).first;
    seen.toldHost = asked("/ui_ipc", "ui.host.state.fileScroll.update");
    seen.toldEditor = asked("/rpc/editor", "editor.scrollState.publish");
    await session.ask("scrolled " + seen.first);
  },

  // A window whose boot snapshot holds no view state asks the host's method for it, and applies it.
  async view_state_from_host() {
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("README.md");
    await waitOpened("README.md");
    await until(async () => (await editorView()).wordWrap === "on", async () => "word wrap on, saw " + JSON.stringify(await editorView()));
    seen.view = await editorView();
    seen.askedHost = asked("/ui_ipc", "ui.host.editorState.get");
    seen.boot = await ide().locator("#ide").getAttribute("data-boot");
  },
};

await session.run(scenarios);
