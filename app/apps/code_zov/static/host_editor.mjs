// The workbench's commands that drive this window's editor as its host, through the worker
// ("ui.host.editor.*"): find and replace, the edit commands, a line to go to, the editor's problems.
import * as commands from "./commands.mjs";
import { ui } from "./connection.mjs";
import { prompt } from "./dialog.mjs";

const EDIT = [["undo", "Undo"], ["redo", "Redo"], ["cut", "Cut"], ["copy", "Copy"], ["paste", "Paste"],
              ["selectAll", "Select All"]];

function host(method, params) {
  return ui.request(method, params).catch((error) => console.warn(method + " failed:", error));
}

async function jumpToLine() {
  const answer = await prompt({ title: "Jump to Line", label: "Line number", action: "Go" });
  const line = Number.parseInt(answer, 10);
  if (line > 0) await host("ui.host.editor.jumpToLine", { line });
}

export function register() {
  commands.register({ id: "host.editor.find", title: "Edit: Find", run: () => host("ui.host.editor.find", { action: "find", reason: "palette" }) });
  commands.register({ id: "host.editor.replace", title: "Edit: Replace",
                      run: () => host("ui.host.editor.find", { action: "replace", reason: "palette" }) });
  for (const [command, title] of EDIT) {
    commands.register({ id: "host.editor." + command, title: "Edit: " + title, run: () => host("ui.host.editor.command", { command }) });
  }
  commands.register({ id: "host.editor.jumpToLine", title: "Editor: Jump to Line…", run: jumpToLine });
  commands.register({ id: "host.editor.nextProblem", title: "Problems: Next in the Editor",
                      run: () => host("ui.host.editor.issues.command", { action: "next" }) });
  commands.register({ id: "host.editor.previousProblem", title: "Problems: Previous in the Editor",
                      run: () => host("ui.host.editor.issues.command", { action: "previous" }) });
}
