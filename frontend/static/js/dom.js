// Elements built from text only, for the plain scripts of the index and app shell pages: what comes
// from the server (names, paths, errors) is never parsed as HTML.
window.ZovDom = {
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
    return fallback;
  },
};
