// The IDE page: the panels wired to each other and to the project the editor's connect state names.
import { editor as editorChannel } from "./connection.mjs";
import * as editor from "./editor.mjs";
import * as explorer from "./explorer.mjs";
import * as projects from "./projects.mjs";
import * as statusBar from "./status_bar.mjs";
import * as terminal from "./terminal.mjs";

const $ = (id) => document.getElementById(id);
const page = $("ide");

statusBar.mount($("status-bar"));
projects.mount($("projects"));
terminal.mount($("terminal"));
explorer.mount($("explorer"), {
  onOpenFile: (path) => editor.openFile(path),
  onGitStatus: (status) => {
    statusBar.git(status);
    editor.refreshBaselines();
  },
  onGitChanges: (statuses) => statusBar.changes(statuses),
});

let restored = false;
let shown = null;
const editorReady = editor.mount($("editor"), {
  onProject: (project) => {
    // Another window switched the project: every panel starts afresh on the new one.
    if (shown && project && project !== shown) {
      location.reload();
      return;
    }
    if (project) shown = project;
    page.dataset.project = project || "";
    $("project-name").textContent = project || "No project open";
    $("project-name").title = project || "";
    explorer.setProject(project);
    terminal.setProject(project);
    projects.show(!project);
    if (project && !restored) {
      restored = true;
      editorReady.then(() => editor.restoreTabs());
    }
  },
  onStateChange: () => statusBar.file(editor.activePath(), editor.dirtyCount() > 0),
  onFileSaved: () => explorer.refreshGit(),
});
editorReady.catch((error) => {
  $("editor").dataset.state = "failed";
  $("editor").append(document.createTextNode("The editor could not be loaded: " + error.message));
});

$("projects-button").addEventListener("click", () => projects.show($("projects").hidden));

statusBar.connection("connecting…");
editorChannel.events.on("connect", () => { page.dataset.connection = "online"; statusBar.connection("connected"); });
editorChannel.events.on("disconnect", () => { page.dataset.connection = "offline"; statusBar.connection("reconnecting…"); });
editorChannel.events.on("connect_error", (error) => {
  page.dataset.connection = "refused";
  statusBar.connection("not connected: " + error.message);
});
