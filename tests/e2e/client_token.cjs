// Loaded into every node process the tests start (NODE_OPTIONS=--require, set by client_token.py):
// node's HTTP requests (socket.io-client's polling and ws's handshakes among them) and fetch carry
// the test run's connection token, unless they name an Authorization of their own or
// ZOV_E2E_NO_TOKEN is set.
"use strict";

const token = process.env.ZOV_E2E_TOKEN;
if (token && !process.env.ZOV_E2E_NO_TOKEN) {
  const bearer = "Bearer " + token;
  for (const mod of [require("http"), require("https")]) {
    const request = mod.request;
    mod.request = function requestWithToken(...args) {
      const req = request.apply(this, args);
      if (!req.headersSent && !req.hasHeader("authorization")) req.setHeader("authorization", bearer);
      return req;
    };
    mod.get = function getWithToken(...args) {
      const req = mod.request(...args);
      req.end();
      return req;
    };
  }
  if (typeof globalThis.fetch === "function") {
    const fetch = globalThis.fetch;
    globalThis.fetch = function fetchWithToken(input, init = {}) {
      const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
      if (!headers.has("authorization")) headers.set("authorization", bearer);
      return fetch(input, { ...init, headers });
    };
  }
}
