// Play: the active file run by the run profile that owns it, or in the project's terminal. The back
// end leads; this window answers what it asks (which profile, may the drafts be saved) in its own
// words and shows where the run went. A profile that runs already is offered a restart first.
import { holdKeys } from "../../commands.mjs";
import { editor as editorChannel, ui } from "../../connection.mjs";
import { ask } from "../../dialog.mjs";
import { fuzzyMatch } from "../../fuzzy.mjs";
import { pick } from "../../quick_pick.mjs";
import * as output from "./output.mjs";

// Launches wait for the profile's URL (up to 15 s) after the saves and the shell's start.
const PLAY_TIMEOUT_MS = 120_000;

export async function stopProfile(project, profileId, shellId) {
  const params = { profileId };
  if (shellId) params.shellId = shellId;
  if (project) params.projectPath = project;
  const reply = await ui.request("ui.host.runProfile.stop", params);
  if (!reply || reply.ok !== true) throw new Error(reply && reply.error ? reply.error : "no answer");
  return reply.data;
}

// The owners of the file to choose from (and the file itself when the back end offers it).
function chooseProfile(data) {
  const choices = (data.candidates || []).map((candidate) => ({
    label: candidate.profileId, detail: candidate.runner, value: { profileId: candidate.profileId } }));
  if (data.includeRunCurrentFile) choices.push({ label: "Run the file itself", detail: "", value: { runFile: true } });
  return new Promise((resolve) => {
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      resolve(value);
    };
    pick({
      label: data.message || "Choose a Run Profile",
      placeholder: data.message || "",
      items: (query) => choices.map((choice) => ({ ...choice, match: fuzzyMatch(query, choice.label) }))
        .filter((choice) => choice.match).map((choice) => ({ ...choice, indexes: choice.match.indexes })),
      onPick: (item) => answer(item.value),
      // A pick closes the list first and answers right after; only a close without one answers nothing.
      onClose: () => Promise.resolve().then(() => answer(null)),
    });
  });
}

async function confirmSave(data) {
  const { value, checked } = await ask({ title: data.message || "Save before running?", message: data.detail || "",
                                         actions: [{ label: "Save and Run", value: true, primary: true, keys: ["Ctrl+S"] }],
                                         checkbox: "Don't ask again" });
  return value === true ? { suppress: checked } : null;
}

// The profile a Play of `path` would launch ({ profileId, shellId: when it runs }), from the state
// projection; null when that takes a choice or no profile owns the file.
async function ownerOf(path, profileId) {
  let reply;
  try {
    reply = await ui.request("ui.host.runProfile.state.get", { path });
  } catch {
    return null;
  }
  const data = reply && reply.ok ? reply.data : null;
  if (!data) return null;
  const target = profileId || (data.matched && !data.selectionRequired ? data.profileId : "");
  if (!target) return null;
  const entry = (data.runningProfiles || []).find((profile) => profile.profileId === target);
  return { profileId: target, shellId: entry ? entry.shellId : "" };
}

// services: editor, layout, project, sidebar, terminal; marks: { starting(id), settled(id) } for the Run view.
export function createPlay({ services, marks }) {
  let busy = false;
  // The terminal the last Play typed its command into, until that command ends: what the status bar
  // says of it is true until then.
  let typedIn = null;
  ui.events.on("ui.terminal.commandEnded", (params) => {
    if (!typedIn || params.shell_id !== typedIn) return;
    typedIn = null;
    output.message("");
  });

  function launched(data) {
    output.running(data.profileId, { shellId: data.shell_id, command: data.command_preview || "" });
    output.message(data.message || (data.url ? "Page Preview at " + data.url : ""), "info", data.profileId || null);
    const window = data.sidebar && data.sidebar.window;
    if (window && window.host_id) services.sidebar.reveal(window.host_id, data.sidebar.state);
  }

  async function requestRun(params, profileId) {
    if (profileId) marks.starting(profileId);
    try {
      return await ui.request("ui.host.file.run", params, PLAY_TIMEOUT_MS);
    } finally {
      if (profileId) marks.settled(profileId);
    }
  }

  return async function play({ profileId = null } = {}) {
    // A diff over a file's buffer runs that file, as the file's own tab would.
    const path = services.editor.frontPath();
    if (!path) {
      output.message("Open a file to run it.", "error");
      return;
    }
    // The worker runs only from a file in front that is on disk, and would say the file changed.
    if (services.editor.frontGone()) {
      output.message(path.split("/").pop() + " was deleted: open a file that is on disk to run it" +
                     (profileId ? ` with '${profileId}'.` : "."), "error");
      return;
    }
    if (busy) return;
    busy = true;
    typedIn = null;
    output.message("");
    // What is typed after F5 waits until the run is asked for the files as they were (or a question
    // comes first, which the keys then answer): it is no edit of what runs.
    let taken;
    holdKeys(new Promise((resolve) => { taken = resolve; }));
    try {
      // The back end runs the file this window shows in front: opening it again makes it that.
      await editorChannel.request("editor.open", { path });
      const owner = await ownerOf(path, profileId);
      if (owner && owner.shellId) {
        taken();
        const { value } = await ask({ title: `'${owner.profileId}' is running`,
                                      message: "Restart it? Its program is stopped and started again.",
                                      actions: [{ label: "Restart", value: true, primary: true }] });
        if (value !== true) return;
        await stopProfile(services.project.path, owner.profileId, owner.shellId);
      }
      // The back end asks before it saves only when there is something to save: an edit of the file
      // here counts, also while its draft is still on its way.
      const params = { path, activeFileUnsaved: services.editor.hasUnsavedChanges(path) };
      if (profileId) params.profileId = profileId;
      let known = owner ? owner.profileId : profileId;
      for (;;) {
        const replying = requestRun(params, known);
        taken();
        const reply = await replying;
        if (reply === null) {
          output.message("The run was cancelled before it started.");
          return;
        }
        const data = reply && reply.data && typeof reply.data === "object" ? reply.data : {};
        if (!reply || reply.ok !== true) {
          output.message(reply && reply.error ? reply.error : "The run did not start.", "error");
          return;
        }
        if (data.action === "selectRunProfile") {
          taken();
          const choice = await chooseProfile(data);
          if (!choice) return;
          if (choice.runFile) params.runCurrentFile = true;
          else params.profileId = known = choice.profileId;
          continue;
        }
        if (data.action === "confirmDraftSave") {
          taken();
          const confirmed = await confirmSave(data);
          if (!confirmed) return;
          params.confirmDraftSave = true;
          params.draftSaveConfirmationKey = data.confirmationKey;
          if (confirmed.suppress) params.suppressSaveWarning = true;
          known = known || data.profileId || null;
          continue;
        }
        if (data.action === "runProfile" || data.action === "pagePreview") launched(data);
        else if (data.action === "terminal") {
          services.layout.showPanel("terminal");
          if (data.shell_id) services.terminal.showShell(data.shell_id);
          output.message(data.message || "Running the file in the terminal.");
          typedIn = data.shell_id || null;
        } else output.message(data.message || "");
        return;
      }
    } catch (error) {
      output.message("The run did not start: " + error.message, "error");
    } finally {
      taken();
      busy = false;
    }
  };
}
