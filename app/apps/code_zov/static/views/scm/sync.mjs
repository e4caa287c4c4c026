// Fetch, Pull and Push. Pull and push run as jobs of the git service: their progress comes as
// "explorer.job.progress" and a running one can be cancelled; fetch is one request, shown while it
// runs. One of them at a time. A job outlives a reload of the page: the tab keeps which one it
// started, and the worker goes on reporting it to the new page, which picks it up again.
// Credentials are the git service's business (its credential helpers); nothing here asks for, keeps
// or shows them.
import { explorer } from "../../connection.mjs";
import { pick } from "../../quick_pick.mjs";
import { jobProgressText, sentence } from "./common.mjs";

const TERMINAL = new Set(["succeeded", "failed", "cancelled"]);
// This tab's running job: { id, kind, remote }.
const RUNNING_KEY = "zov.scm.syncJob";
const VERBS = {
  fetch: { running: "Fetching from", done: "Fetched", title: "Fetch" },
  pull: { running: "Pulling from", done: "Pulled from", title: "Pull" },
  push: { running: "Pushing to", done: "Pushed to", title: "Push" },
};

// The git service's words when a remote's login failed: no helper answered, or the remote refused the answer.
const NO_LOGIN = "no configured git credential matched remote authentication request";

function failure(verb, remote, error) {
  const text = String(error && error.message !== undefined ? error.message : error || "");
  if (!text.includes(NO_LOGIN)) return sentence(`${verb.title} failed`, error);
  return `${verb.title} failed: ${remote} asked for a login and no git credential helper gave one it accepts. ` +
    "Check the user name and password your credential helper keeps for it.";
}

// The remote to talk to: the upstream's, unless `ask`; else the only one; else the one picked (the
// upstream's first, else origin). On the upstream's remote the git service pulls and pushes the
// upstream's branch, whatever its name.
async function chooseRemote(title, ask) {
  const { remotes = [], upstream = null } = await explorer.request("explorer.git.remotes");
  if (!remotes.length) throw new Error("this repository has no remote yet: add one with Add Remote");
  if (upstream && !ask) return upstream.remote;
  if (remotes.length === 1 && !ask) return remotes[0].name;
  const first = upstream ? upstream.remote : "origin";
  remotes.sort((a, b) => (b.name === first) - (a.name === first) || a.name.localeCompare(b.name));
  return new Promise((resolve) => {
    let chosen = null;
    pick({ label: title + " remote", placeholder: "Select a remote",
           items: (query) => remotes.filter((remote) => remote.name.includes(query))
             .map((remote) => ({ label: remote.name, detail: remote.fetchUrl || "", value: remote.name })),
           onPick: (item) => { chosen = item.value; },
           // The pick closes before it tells what was picked.
           onClose: () => setTimeout(() => resolve(chosen), 0) });
  });
}

// The job this tab started, kept across a reload of the page.
function startedJob() {
  try {
    const job = JSON.parse(sessionStorage.getItem(RUNNING_KEY) || "null");
    return job && typeof job.id === "string" && VERBS[job.kind] ? job : null;
  } catch {
    return null;
  }
}

// { progress: element (role status), cancel: button, branch: () => the checked-out branch,
//   after(kind, text), failed(text) }
export function createSync({ progress, cancel, branch, after, failed }) {
  let running = null;

  function show(text) {
    progress.hidden = !text;
    progress.textContent = text || "";
    cancel.hidden = !(running && running.id);
  }

  function finish(kind, text, isError) {
    if (running && running.id) sessionStorage.removeItem(RUNNING_KEY);
    running = null;
    show("");
    if (isError) failed(text);
    else after(kind, text);
  }

  // A job reports from its start, which can be before the request that started it is answered.
  let early = [];

  function progressOf(job) {
    if (running && !running.id) {
      early.push(job);
      return;
    }
    // The job this tab started before the page was loaded again.
    if (!running) {
      const started = startedJob();
      if (started && started.id === job.id) running = { ...started };
    }
    if (!running || job.id !== running.id) return;
    const verb = VERBS[running.kind];
    if (!TERMINAL.has(job.status)) {
      show(`${verb.running} ${running.remote}…${jobProgressText(job)}`);
    } else if (job.status === "succeeded") {
      finish(running.kind, `${verb.done} ${running.remote}.`, false);
    } else if (job.status === "cancelled") {
      finish(running.kind, `${verb.title} cancelled.`, false);
    } else {
      finish(running.kind, failure(verb, running.remote, job.error || job.message), true);
    }
  }

  explorer.events.on("explorer.job.progress", progressOf);

  cancel.addEventListener("click", async () => {
    if (!running || !running.id) return;
    try {
      await explorer.request("explorer.git.cancelJob", { jobId: running.id, reason: "cancelled by the user" });
      show(`Cancelling the ${running.kind}…`);
    } catch (error) {
      failed(sentence("The job could not be cancelled", error));
    }
  });

  // `ask`: the remote is asked for even when there is only one.
  async function run(kind, { ask = false } = {}) {
    const verb = VERBS[kind];
    if (running) {
      failed(`Wait for the ${running.kind} to finish first.`);
      return;
    }
    running = { kind, remote: "" };
    try {
      running.remote = await chooseRemote(verb.title, ask);
      if (!running.remote) {
        running = null;
        return;
      }
      show(`${verb.running} ${running.remote}…`);
      if (kind === "fetch") {
        // The git service gives a fetch 115 s.
        await explorer.request("explorer.git.fetch", { remote: running.remote }, 120_000);
        finish(kind, `${verb.done} ${running.remote}.`, false);
        return;
      }
      const params = { remote: running.remote };
      if (branch()) params.branch = branch();
      early = [];
      const started = await explorer.request("explorer.git." + kind, params);
      running.id = started.opId;
      sessionStorage.setItem(RUNNING_KEY, JSON.stringify(running));
      show(progress.textContent);
      const before = early;
      early = [];
      for (const job of before) progressOf(job);
    } catch (error) {
      finish(kind, failure(verb, running.remote, error), true);
    }
  }

  return { run, busy: () => running !== null };
}
