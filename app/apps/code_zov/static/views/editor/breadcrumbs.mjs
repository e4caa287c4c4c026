// The bar above the editor: the file's folders and name, each a button that shows it in the explorer
// (through the worker, "editor.breadcrumb.navigate"), then the declarations the cursor is inside,
// each a button that goes to its line.
import { el } from "../../dom.mjs";

// A line that declares a named scope, in the languages people mostly edit here.
const DECLARATION = /^\s*(?:(?:export|public|private|protected|static|pub|default)\s+)*(?:async\s+)?(?:class|def|function|interface|struct|impl|fn|func|enum|trait|module|namespace)\b/;
// How far up the scopes are looked for, so that a long file costs little on each cursor move.
const LOOK_BACK_LINES = 5000;
const NAME_CHARS = 60;

function indentOf(text) {
  return text.length - text.trimStart().length;
}

// The declarations enclosing `line`, outermost first: each less indented than the one inside it.
export function scopesAt(model, line) {
  const scopes = [];
  let inside = Infinity;
  for (let at = line; at >= 1 && at > line - LOOK_BACK_LINES && inside > 0; at--) {
    const text = model.getLineContent(at);
    if (!text.trim()) continue;
    const indent = indentOf(text);
    if (at !== line && indent >= inside) continue;
    if (DECLARATION.test(text)) scopes.push({ name: text.trim().replace(/[\s{:]+$/, "").slice(0, NAME_CHARS), line: at });
    inside = indent;
  }
  return scopes.reverse();
}

// `navigate(absolutePath)` for a part of the path, `goToLine(line)` for a scope.
export function breadcrumbBar({ navigate, goToLine }) {
  const node = el("nav", { className: "breadcrumbs", attrs: { "aria-label": "Breadcrumbs", hidden: true } });
  let shown = "";

  // The file at `path` inside `project`, with its model and the cursor's line; no path hides the bar.
  function show(project, path, model, line) {
    const inside = project && path && path.startsWith(project.replace(/\/+$/, "") + "/");
    const scopes = inside && model ? scopesAt(model, line) : [];
    const key = JSON.stringify([project, path, scopes]);
    if (key === shown) return;
    shown = key;
    node.hidden = !inside;
    if (!inside) {
      node.replaceChildren();
      return;
    }
    const root = project.replace(/\/+$/, "");
    const parts = path.slice(root.length + 1).split("/");
    const items = parts.map((part, index) => {
      const target = root + "/" + parts.slice(0, index + 1).join("/");
      return el("button", { className: "crumb", text: part,
                            attrs: { type: "button", "aria-label": "Show " + parts.slice(0, index + 1).join("/") + " in the explorer" },
                            on: { click: () => navigate(target) } });
    });
    for (const scope of scopes) {
      items.push(el("button", { className: "crumb crumb-scope", text: scope.name,
                                attrs: { type: "button", "aria-label": `Go to ${scope.name}, line ${scope.line}` },
                                on: { click: () => goToLine(scope.line) } }));
    }
    node.replaceChildren(...items.flatMap((item, index) => (index ? [el("span", { className: "crumb-gap", text: "›" }), item] : [item])));
  }

  return { node, show };
}
