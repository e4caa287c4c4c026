// What the source-control views share: errors told as sentences, paths between the project and git,
// refs and times as a person reads them.

// A password written into a URL never reaches the page's text.
function withoutPasswords(text) {
  return text.replace(/([a-z][a-z0-9+.-]*:\/\/[^\s/:@]+):[^\s/@]+@/gi, "$1@");
}

// "Could not stage a.txt: the index is locked." from the back end's "git.error: the index is locked".
export function sentence(prefix, error) {
  let text = withoutPasswords(String(error && error.message !== undefined ? error.message : error || ""));
  text = text.replace(/^[a-z]+(\.[a-zA-Z]+)+: /, "").trim();
  if (!text) text = "no reason was given";
  const end = /[.!?]$/.test(text) ? "" : ".";
  return prefix ? `${prefix}: ${text}${end}` : text[0].toUpperCase() + text.slice(1) + end;
}

export function absOf(project, rel) {
  return project.replace(/\/+$/, "") + "/" + rel;
}

export function relOf(project, abs) {
  const prefix = project ? project.replace(/\/+$/, "") + "/" : null;
  return prefix && typeof abs === "string" && abs.startsWith(prefix) ? abs.slice(prefix.length) : null;
}

export function dirName(rel) {
  return rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "";
}

// A commit id shortened; a branch or "HEAD" as it is.
export function shortRef(ref) {
  return /^[0-9a-f]{40}$/.test(ref || "") ? ref.slice(0, 7) : ref || "HEAD";
}

// Made when first asked for: making it takes the page tens of milliseconds as it loads.
let dateFormat = null;

// A git time (seconds since the epoch, as a number or its text) as a local date.
export function when(seconds) {
  const value = Number.parseInt(String(seconds), 10);
  if (!(Number.isFinite(value) && value > 0)) return "";
  dateFormat ||= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return dateFormat.format(new Date(value * 1000));
}

// A view's line of news: `report(kind, text)` shows a sentence ("error" kinds as an alert), no text hides it.
export function messageLine(className) {
  const node = document.createElement("div");
  node.className = className;
  node.hidden = true;
  const report = (kind, text) => {
    node.dataset.kind = kind;
    node.setAttribute("role", kind === "error" ? "alert" : "status");
    node.textContent = text || "";
    node.hidden = !text;
  };
  return { node, report, failed: (text) => report("error", text) };
}

// What a view reads again when told of a change: once for a burst (`soon`), never while the view is
// hidden (it reads when shown again), at once with `now`.
export function rereader(view, read, delay = 400) {
  let timer = null;
  let stale = false;
  const now = () => {
    clearTimeout(timer);
    stale = false;
    return read();
  };
  view.addEventListener("view-shown", () => { if (stale) now(); });
  return {
    now,
    soon() {
      clearTimeout(timer);
      if (view.hidden) stale = true;
      else timer = setTimeout(now, delay);
    },
  };
}

// What a running git job reports, after the page's own words: its detail (the message, which also
// names the stage, when there is none) and its count.
export function jobProgressText(job) {
  const { completed, total, detail } = job.progress || {};
  const count = Number.isFinite(completed) && Number.isFinite(total) && total > 0 ? ` (${completed}/${total})` : "";
  const said = typeof detail === "string" && detail ? detail : job.message;
  return `${said ? " " + said : ""}${count}`;
}
