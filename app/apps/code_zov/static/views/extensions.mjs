// The Extensions view: the managed code-server's extensions as the registry lists them (name,
// publisher, version, icon, state), switched on or off, uninstalled, or installed from a .vsix file
// the user picks; an extension's details with its README and its settings; the language slots.
// Every window follows a change made in any of them ("ui.extensions.changed").
import { ui } from "../connection.mjs";
import { el } from "../dom.mjs";
import { codeServerNote } from "./code_server_note.mjs";

let nodes = null;
let selectedId = null;

function say(text, kind = "info") {
  nodes.status.textContent = text;
  nodes.status.dataset.kind = kind;
}

function publisherOf(id) {
  const dot = id.indexOf(".");
  return dot > 0 ? id.slice(0, dot) : id;
}

async function act(work, done) {
  say("");
  try {
    await work();
    if (done) say(done);
  } catch (error) {
    say(error.message, "error");
  }
}

function extensionRow(item) {
  const name = typeof item.display_name === "string" && item.display_name ? item.display_name : item.id;
  const icon = item.iconUrl ? el("img", { className: "extension-icon", attrs: { src: item.iconUrl, alt: "" } })
    : el("span", { className: "extension-icon extension-icon-none", text: name.slice(0, 1).toUpperCase(), attrs: { "aria-hidden": "true" } });
  const state = item.active ? "Enabled" : "Disabled";
  const toggle = el("button", { text: item.active ? "Disable" : "Enable",
                                attrs: { type: "button", "aria-label": `${item.active ? "Disable" : "Enable"} ${name}` },
                                on: { click: () => act(() => ui.request("ui.host.extension.toggle", { id: item.id, active: !item.active }),
                                                       `${name} ${item.active ? "disabled" : "enabled"}.`) } });
  const actions = el("div", { className: "extension-actions" }, toggle,
                     el("button", { text: "Details", attrs: { type: "button", "aria-label": `Details of ${name}` },
                                    on: { click: () => showDetail(item.id) } }));
  if (item.source === "user") {
    actions.append(el("button", { text: "Uninstall", attrs: { type: "button", "aria-label": `Uninstall ${name}` },
                                  on: { click: () => act(async () => {
                                    await ui.request("ui.host.extension.uninstall", { id: item.id }, 120_000);
                                    if (selectedId === item.id) closeDetail();
                                  }, `${name} uninstalled.`) } }));
  }
  return el("li", { className: "extension", attrs: { "data-id": item.id, "data-active": String(item.active), "aria-label": name } },
            icon,
            el("div", { className: "extension-text" },
               el("span", { className: "extension-name", text: name }),
               el("span", { className: "extension-meta",
                            text: `${publisherOf(item.id)} · ${item.version} · ${item.source === "builtin" ? "built-in" : "installed"} · ${state}` }),
               item.description ? el("span", { className: "extension-description", text: String(item.description) }) : ""),
            actions);
}

function slotRow(language, slot) {
  const active = slot.active !== false;
  const box = el("input", { attrs: { type: "checkbox", "aria-label": `Language ${language}` },
                            on: { change: (event) => act(() => ui.request("ui.host.languageSlot.toggle",
                                                                          { language, active: event.target.checked })) } });
  box.checked = active;
  return el("li", { className: "language-slot" }, box,
            el("span", { text: `${language} · ${slot.extension || ""}` }));
}

async function refresh() {
  try {
    const answer = await ui.request("ui.host.extensions.list");
    const { extensions = [], languageSlots = {} } = answer.data || {};
    nodes.note.show(answer.data || {});
    nodes.list.replaceChildren(...extensions.map(extensionRow));
    nodes.empty.hidden = extensions.length > 0;
    nodes.slots.replaceChildren(...Object.entries(languageSlots).map(([language, slot]) => slotRow(language, slot)));
    nodes.root.dataset.count = String(extensions.length);
    if (selectedId && !extensions.some((item) => item.id === selectedId)) closeDetail();
  } catch (error) {
    say("The extensions could not be listed: " + error.message, "error");
  }
}

function closeDetail() {
  selectedId = null;
  nodes.detail.hidden = true;
  nodes.detail.replaceChildren();
}

// An input for one setting of an extension's configuration schema.
function configInput(key, schema, value) {
  const type = Array.isArray(schema.type) ? schema.type[0] : schema.type;
  let input;
  if (type === "boolean") {
    input = el("input", { attrs: { type: "checkbox", "aria-label": key } });
    input.checked = value === undefined ? schema.default === true : value === true;
    input.read = () => input.checked;
  } else if (Array.isArray(schema.enum)) {
    input = el("select", { attrs: { "aria-label": key } }, ...schema.enum.map((option) => el("option", { text: String(option), attrs: { value: String(option) } })));
    input.value = String(value === undefined ? schema.default ?? schema.enum[0] : value);
    input.read = () => schema.enum.find((option) => String(option) === input.value);
  } else if (type === "number" || type === "integer") {
    input = el("input", { attrs: { type: "number", "aria-label": key } });
    input.value = value === undefined ? (schema.default ?? "") : String(value);
    input.read = () => (input.value === "" ? undefined : Number(input.value));
  } else {
    input = el("input", { attrs: { type: "text", "aria-label": key } });
    const shown = value === undefined ? schema.default : value;
    input.value = typeof shown === "string" ? shown : shown === undefined ? "" : JSON.stringify(shown);
    input.read = () => (input.value === "" ? undefined : input.value);
  }
  return input;
}

async function showDetail(id) {
  selectedId = id;
  let detail;
  try {
    detail = (await ui.request("ui.host.extension.detail", { id })).data;
  } catch (error) {
    say(error.message, "error");
    return;
  }
  const name = detail.displayName || id;
  const schema = detail.configurationSchema || {};
  const values = detail.configurationValues || {};
  const inputs = Object.entries(schema).map(([key, entry]) => [key, configInput(key, entry || {}, values[key])]);
  const parts = [el("h3", { text: name }),
                 el("p", { className: "extension-meta", text: `${detail.namespace} · ${detail.version}` })];
  if (detail.description) parts.push(el("p", { text: String(detail.description) }));
  if (inputs.length) {
    const form = el("form", { className: "extension-config", attrs: { "aria-label": `Settings of ${name}` } },
                    ...inputs.map(([key, input]) => el("label", { className: "extension-config-row" },
                                                        el("span", { text: (schema[key] && schema[key].description) || key }), input)),
                    el("button", { text: "Save settings", attrs: { type: "submit", "aria-label": `Save settings of ${name}` } }));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const chosen = {};
      for (const [key, input] of inputs) {
        const value = input.read();
        if (value !== undefined) chosen[key] = value;
      }
      act(() => ui.request("ui.host.extension.configure", { id, values: chosen }), `Settings of ${name} saved.`);
    });
    parts.push(form);
  }
  if (detail.readme) parts.push(el("pre", { className: "extension-readme", text: detail.readme, attrs: { "aria-label": `README of ${name}` } }));
  parts.push(el("button", { text: "Close details", attrs: { type: "button" }, on: { click: closeDetail } }));
  nodes.detail.replaceChildren(...parts);
  nodes.detail.hidden = false;
}

function base64Of(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The package goes to the worker in pieces, then to the installation, which checks it.
async function install(file) {
  say(`Installing ${file.name}…`);
  let uploadId = null;
  try {
    const begun = await ui.request("ui.host.extension.upload.begin", { name: file.name, size: file.size });
    uploadId = begun.uploadId;
    const piece = Math.min(begun.chunkBytes || 1 << 20, 1 << 20);
    for (let offset = 0; offset < file.size; offset += piece) {
      const bytes = new Uint8Array(await file.slice(offset, offset + piece).arrayBuffer());
      await ui.request("ui.host.extension.upload.chunk", { uploadId, offset, data: base64Of(bytes) });
      say(`Uploading ${file.name}: ${Math.round(Math.min(offset + piece, file.size) * 100 / file.size)} %`);
    }
    say(`Installing ${file.name}…`);
    const result = await ui.request("ui.host.extension.install", { uploadId }, 180_000);
    uploadId = null;
    const extension = result && result.extension;
    say(extension ? `${extension.display_name || extension.id} ${extension.version} installed.` : `${file.name} installed.`);
  } catch (error) {
    say(error.message, "error");
    if (uploadId) ui.request("ui.host.extension.upload.cancel", { uploadId }).catch(() => {});
  }
}

export function mount(root, services) {
  const picker = el("input", { attrs: { type: "file", accept: ".vsix", "aria-label": "VSIX file", hidden: true } });
  picker.addEventListener("change", () => {
    const file = picker.files && picker.files[0];
    picker.value = "";
    if (file) install(file);
  });
  nodes = {
    root,
    status: el("div", { className: "extensions-status", attrs: { role: "alert" } }),
    list: el("ul", { className: "extension-list", attrs: { "aria-label": "Installed extensions" } }),
    empty: el("p", { className: "muted extensions-empty", text: "No extension is installed." }),
    note: codeServerNote("extensions-note"),
    slots: el("ul", { className: "language-slots", attrs: { "aria-label": "Language slots" } }),
    detail: el("section", { className: "extension-detail", attrs: { hidden: true, "aria-label": "Extension details" } }),
  };
  const installButton = el("button", { text: "Install from VSIX…", attrs: { type: "button", "aria-label": "Install from VSIX" },
                                       on: { click: () => picker.click() } });
  root.append(el("div", { className: "view-header" }, el("h2", { text: "Extensions" }), installButton), picker,
              nodes.note.node, nodes.status, nodes.list, nodes.empty, nodes.detail,
              el("h3", { className: "extensions-subhead", text: "Languages" }), nodes.slots);
  ui.events.on("ui.extensions.changed", () => refresh().then(() => { if (selectedId) showDetail(selectedId); }));
  ui.events.on("connect", refresh);
  root.addEventListener("view-shown", refresh);
  services.commands.register({ id: "extensions.install", title: "Extensions: Install from VSIX…", run: () => picker.click() });
  if (ui.connected) refresh();
}
