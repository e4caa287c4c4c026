// Files outside the project in the IDE page, driven as a user drives it (see ide_support.mjs):
//   node external_documents_page.mjs <scenario> <config json>
// config also has "outside": the absolute path of the file the project's link points to.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, seen, ide, shot, openApp, editorText } = session;

const scenarios = {
  // A link in the project that points outside opens its target read-only, in a tab that says where
  // the file lives; no editable tab is left for the link.
  async link_outside() {
    await openApp();
    const row = ide().locator('.tree-row[data-rel="linked.toml"]');
    await row.waitFor({ timeout: WAIT });
    await row.click();
    const tab = ide().locator(`.tab[data-kind="readonly"][data-key="external:${config.outside}"]`);
    await tab.waitFor({ timeout: WAIT });
    seen.tabLabel = await tab.locator(".tab-label").innerText();
    seen.notice = await ide().locator(".editor-notice").innerText();
    seen.text = await until(async () => {
      const text = await editorText();
      return text.includes("name") ? text : null;
    }, "the document's text");
    seen.fileTabs = await ide().locator('.tab[data-kind="file"]').count();
    // Typing changes nothing: the document is read-only.
    await ide().locator(".editor-host .view-lines").click();
    await session.page.keyboard.type("typed");
    seen.textAfterTyping = await editorText();
    await shot("external_document");
  },
};

await session.run(scenarios);
