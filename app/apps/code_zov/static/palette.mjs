// The command palette (F1, Ctrl+Shift+P): the page's own commands (views, settings, themes, Run,
// Source Control, terminals, projects, ...) beside the editor's actions, filtered as one types.
import * as commands from "./commands.mjs";
import { fuzzyMatch } from "./fuzzy.mjs";
import { pick } from "./quick_pick.mjs";

function entries(editorActions) {
  const offered = (command) => (command.offered || command.when || (() => true))();
  const page = commands.list().filter((command) => command.id !== "palette.show" && offered(command))
    .map((command) => ({ label: command.title, detail: (command.keys || [])[0] || "", run: () => commands.run(command.id) }));
  const titles = new Set(page.map((entry) => entry.label));
  const editor = editorActions().filter((action) => !titles.has(action.label))
    .map((action) => ({ label: action.label, detail: "Editor", run: action.run }));
  return [...page, ...editor];
}

export function mount({ editorActions }) {
  commands.register({
    id: "palette.show", title: "Show All Commands", keys: ["F1", "Ctrl+Shift+P"], front: "over",
    run: () => {
      const all = entries(editorActions);
      pick({
        label: "Command palette",
        placeholder: "Type the name of a command",
        items: (query) => all.map((entry) => ({ entry, match: fuzzyMatch(query, entry.label) }))
          .filter(({ match }) => match)
          .sort((a, b) => a.match.score - b.match.score || a.entry.label.localeCompare(b.entry.label))
          .map(({ entry, match }) => ({ label: entry.label, detail: entry.detail, indexes: match.indexes, value: entry })),
        onPick: (item) => {
          Promise.resolve().then(item.value.run).catch((error) => console.warn("command " + item.label + " failed:", error));
          // The keys after it wait for its first part (the box it opens, the caret it moves), not for
          // the rest, which may be a question that needs them.
          return new Promise((resolve) => setTimeout(resolve, 0));
        },
      });
    },
  });
}
