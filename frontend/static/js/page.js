// What the plain scripts of the index and app shell pages share: elements built from text only (what
// comes from the server, names, paths and errors, is never parsed as HTML), the reading of the
// server's JSON replies, the opening of an app, and the gate for what carries the page's credentials.
// The gate (server_check.mjs) is loaded as the page starts, while the server that served it answers.
const gate = import("/static/js/server_check.mjs");

window.ZovPage = {
  gate,

  // A request of the server with the page's credentials: sent once the server stands proven.
  serverFetch(url, options) {
    return gate.then((check) => check.serverFetch(url, options));
  },

  el(tag, options = {}, ...children) {
    const node = document.createElement(tag);
    if (options.className) node.className = options.className;
    if (options.text !== undefined) node.textContent = String(options.text);
    for (const [name, value] of Object.entries(options.attrs || {})) {
      if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value === true ? "" : String(value));
    }
    for (const [name, handler] of Object.entries(options.on || {})) node.addEventListener(name, handler);
    node.append(...children);
    return node;
  },

  // The JSON body of a reply, or null when it has none.
  async body(reply) {
    return reply.json().catch(() => null);
  },

  // The error a JSON reply names, else `fallback`.
  failure(body, fallback) {
    const error = body && body.error;
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    if (body && typeof body.detail === "string") return body.detail;
    return fallback;
  },

  // Opens (starts) an app and goes to its page; an app's page is served while its back end runs.
  // Answers why when it did not open.
  async openApp(id) {
    try {
      const reply = await window.ZovPage.serverFetch("/api/apps/" + encodeURIComponent(id) + "/open", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
      const answer = await window.ZovPage.body(reply);
      if (reply.ok && answer && answer.ok !== false && answer.data && typeof answer.data.url === "string") {
        location.assign(answer.data.url);
        return null;
      }
      return window.ZovPage.failure(answer, "could not be opened");
    } catch (error) {
      return error.message;
    }
  },
};
