// The index page's bookmarks: named folders kept by the server, each with the git state of its
// repository, opened in the code app or removed; added for the server's project or for a folder
// picked by browsing the home directory.
(function () {
  const { el, body, failure, openApp, serverFetch } = window.ZovPage;
  // The app that a bookmark opens in.
  const CODE_APP = "code_zov";
  const list = document.getElementById("bookmarks");
  const message = document.getElementById("bookmarks-message");
  const picker = document.getElementById("folder-picker");
  const pickerToggle = document.getElementById("bookmark-folder");
  const pickerPath = document.getElementById("picker-path");
  const pickerFolders = document.getElementById("picker-folders");
  const pickerName = document.getElementById("picker-name");
  const pickerUp = document.getElementById("picker-up");
  // The list as the server last answered it: every bookmark whole, with members this page does not
  // know, since a removal writes the whole list back.
  let bookmarks = [];
  // The folder the picker shows (its listing's path), and the home directory it starts at, above
  // which the server lists nothing.
  let shown = null;
  let home = null;

  const say = (text) => { message.textContent = text; };
  const baseName = (path) => path.replace(/\/+$/, "").split("/").pop() || path;

  // The bookmark routes answer 200 also when they fail, with `ok` false and the error.
  async function bookmarkCall(method, payload) {
    const options = { method };
    if (payload !== undefined) {
      options.headers = { "Content-Type": "application/json" };
      options.body = JSON.stringify(payload);
    }
    const reply = await serverFetch("/api/bookmarks", options);
    const answer = await body(reply);
    if (!reply.ok || !answer || answer.ok !== true || !Array.isArray(answer.data)) {
      throw new Error(failure(answer, "the server answered " + reply.status));
    }
    return answer.data;
  }

  function gitText(summary) {
    if (!summary || summary.is_repo !== true) return summary && summary.error ? "git: " + summary.error : "not a git repository";
    const parts = [summary.branch, summary.head_short, summary.summary].filter((part) => typeof part === "string" && part);
    return parts.length ? parts.join(" · ") : "git repository without commits";
  }

  async function showGit(node, path) {
    try {
      const reply = await serverFetch("/api/git/summary?" + new URLSearchParams({ path }));
      const answer = await body(reply);
      node.textContent = reply.ok && answer && answer.ok ? gitText(answer.data) : failure(answer, "git state unknown");
      node.dataset.repo = String(Boolean(answer && answer.data && answer.data.is_repo));
    } catch (error) {
      node.textContent = "git state unknown: " + error.message;
    }
  }

  function render() {
    if (!bookmarks.length) {
      list.replaceChildren(el("li", { className: "muted", text: "No bookmarks yet." }));
      return;
    }
    list.replaceChildren(...bookmarks.map((bookmark, index) => {
      const git = el("span", { className: "bookmark-git muted", text: "…" });
      showGit(git, bookmark.path);
      return el("li", { className: "bookmark", attrs: { "data-path": bookmark.path } },
        el("span", { className: "app-main" },
           el("strong", { className: "bookmark-name", text: bookmark.name }),
           el("span", { className: "path", text: bookmark.path }), git),
        el("span", { className: "app-actions" },
           el("button", { text: "Open in Code", attrs: { type: "button", "aria-label": "Open in Code: " + bookmark.name,
                                                         title: "Opens the Code app; it opens the folder from its Projects view" },
                          on: { click: () => openInCode(bookmark) } }),
           el("button", { text: "Remove", attrs: { type: "button", "aria-label": "Remove the bookmark " + bookmark.name },
                          on: { click: () => remove(index) } })));
    }));
  }

  async function load() {
    try {
      bookmarks = await bookmarkCall("GET");
      render();
    } catch (error) {
      list.replaceChildren(el("li", { className: "muted", text: "Bookmarks are not available: " + error.message }));
    }
  }

  async function add(name, path) {
    try {
      bookmarks = await bookmarkCall("POST", { name, path });
      render();
      say("Bookmarked " + path + ".");
      return true;
    } catch (error) {
      say("Not bookmarked: " + error.message);
      return false;
    }
  }

  async function remove(index) {
    const gone = bookmarks[index];
    try {
      bookmarks = await bookmarkCall("PUT", bookmarks.filter((_, at) => at !== index));
      render();
      say("Removed the bookmark " + gone.name + ".");
    } catch (error) {
      say("Not removed: " + error.message);
    }
  }

  // No route lets a page outside the code app choose the code app's project: the bookmark opens the
  // code app, whose Projects view opens folders.
  async function openInCode(bookmark) {
    say("Opening Code…");
    const why = await openApp(CODE_APP);
    if (why !== null) say("Code did not open for " + bookmark.path + ": " + why);
  }

  document.getElementById("bookmark-project").addEventListener("click", async () => {
    try {
      const health = await serverFetch("/api/health").then((r) => r.json());
      const root = health && health.project_root;
      if (typeof root !== "string" || !root) throw new Error("the server names no project");
      await add(baseName(root), root);
    } catch (error) {
      say("Not bookmarked: " + error.message);
    }
  });

  // The picker lists the folders of one directory below the home directory; a folder that cannot
  // be listed leaves the one shown.
  async function browse(path) {
    const query = path === undefined ? "" : "?" + new URLSearchParams({ path });
    if (shown === null) pickerFolders.replaceChildren(el("li", { className: "muted", text: "Loading…" }));
    try {
      const reply = await serverFetch("/api/browse" + query);
      const answer = await body(reply);
      if (!reply.ok || !answer || answer.ok !== true) throw new Error(failure(answer, "status " + reply.status));
      const listing = answer.data;
      if (path === undefined) home = listing.path;
      shown = listing.path;
      pickerUp.disabled = shown === home;
      pickerPath.textContent = listing.path;
      pickerName.value = baseName(listing.path);
      const folders = listing.entries.filter((entry) => entry.type === "directory" ||
                                                        (entry.is_symlink && entry.symlink_target_type === "directory"));
      pickerFolders.replaceChildren(...(folders.length ? folders.map((entry) => el("li", {},
        el("button", { className: "link", text: entry.name, attrs: { type: "button", "aria-label": "Open the folder " + entry.name },
                       on: { click: () => browse(entry.path) } }))) : [el("li", { className: "muted", text: "No folders here." })]));
    } catch (error) {
      if (shown === null) pickerFolders.replaceChildren(el("li", { className: "muted", text: "Not listed: " + error.message }));
      else say("Not listed: " + error.message);
    }
  }

  function showPicker(visible) {
    picker.hidden = !visible;
    pickerToggle.setAttribute("aria-expanded", String(visible));
    if (visible) browse(home === null ? undefined : shown);
  }

  pickerToggle.addEventListener("click", () => showPicker(picker.hidden));
  document.getElementById("picker-cancel").addEventListener("click", () => showPicker(false));
  pickerUp.addEventListener("click", () => {
    if (shown !== null) browse(shown.replace(/\/+[^/]*\/*$/, "") || "/");
  });
  document.getElementById("picker-add").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (shown !== null && await add(pickerName.value, shown)) showPicker(false);
  });

  load();
})();
