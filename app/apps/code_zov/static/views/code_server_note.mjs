// What the Extensions and Problems views say where the managed code-server, which brings extensions
// and Python's diagnostics, is not installed: one short line, and, behind its Details, why and what to
// install by hand.
import { el } from "../dom.mjs";

let notes = 0;

// The note's element, hidden until `show` is given a listing that says code-server is missing.
export function codeServerNote(className) {
  const id = "code-server-details-" + ++notes;
  const line = el("span");
  const toggle = el("button", { className: "link", text: "Details",
                                attrs: { type: "button", "aria-expanded": "false", "aria-controls": id } });
  const details = el("p", { className: "code-server-details", attrs: { id, hidden: true } });
  toggle.addEventListener("click", () => {
    details.hidden = !details.hidden;
    toggle.setAttribute("aria-expanded", String(!details.hidden));
  });
  const node = el("div", { className: "code-server-note " + className,
                           attrs: { role: "note", "aria-label": "code-server", hidden: true } },
                  el("p", {}, line, " ", toggle), details);
  return {
    node,
    // `data`: the extensions listing (ui.host.extensions.list); null leaves the note as it is.
    show(data) {
      if (!data) return;
      node.hidden = Boolean(data.codeServerInstalled);
      const version = typeof data.codeServerVersion === "string" ? data.codeServerVersion : "";
      const where = typeof data.codeServerRoot === "string" && data.codeServerRoot ? " into " + data.codeServerRoot : "";
      line.textContent = `Extensions and Python's problems need code-server ${version}, which is not installed.`;
      details.textContent = "It cannot be installed here: the package registry this machine reaches does not " +
        `hold that version. To have them, install code-server ${version} by hand${where}. Until then the ` +
        "browser's own workers check TypeScript, JavaScript, JSON, CSS and HTML.";
    },
  };
}
