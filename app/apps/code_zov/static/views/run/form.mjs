// The form of one run profile, built from the field descriptions the back end sends with the
// profiles (labels, kinds, placeholders, which runner shows which field). It edits a copy of the
// profile's object in run_profiles.json, keeping the keys it has no field for, and shows the back
// end's refusal of a saved value beside the field it names.
import { el } from "../../dom.mjs";

// Keys with a second spelling in the file: the form writes the first and drops the second.
const TWINS = { profileId: "profile_id", runningBehavior: "running_behavior", saveDrafts: "save_drafts",
                showSaveWarning: "show_save_warning", devRuntime: "dev_runtime", sidebarUrl: "sidebar_url",
                additionalPorts: "additional_ports" };
const CHECKBOX_DEFAULTS = { showSaveWarning: true, devTools: false, devRuntime: false };
// Fields that only mean something with a preview of the profile's URL.
const PREVIEW_FIELDS = new Set(["sidebarUrl", "port", "additionalPorts", "devRuntime", "devTools"]);
const PREVIEW = "preview";

// Which field a refusal of the configuration is about, by its wording; null for the whole profile.
const FIELD_OF_ERROR = [
  [/ is missing profileId$|^Duplicate run profile id /, "profileId"],
  [/ has unknown runner /, "runner"],
  [/ must define include paths$/, "include"],
  [/ has unknown runningBehavior /, "runningBehavior"],
  [/ has unknown saveDrafts /, "saveDrafts"],
  [/ showSaveWarning must be /, "showSaveWarning"],
  [/ devTools must be /, "devTools"],
  [/ devRuntime must be /, "devRuntime"],
  [/ additionalPorts /, "additionalPorts"],
  [/ port requires sidebarUrl$| sidebarUrl /, "sidebarUrl"],
  [/ port must be /, "port"],
  [/ must define exec$/, "exec"],
  [/ env must be an object$| has invalid env name | env value for /, "env"],
];

export function fieldOfError(message) {
  const text = String(message).replace(/^Invalid run profile config: /, "");
  for (const [pattern, key] of FIELD_OF_ERROR) if (pattern.test(text)) return key;
  return null;
}

function first(profile, key) {
  const value = profile[key];
  const twin = TWINS[key];
  const empty = value === undefined || value === null || value === "" || (Array.isArray(value) && !value.length);
  return empty && twin ? profile[twin] : value;
}

function lines(value) {
  return String(value || "").split("\n").map((line) => line.trim()).filter(Boolean);
}

// A port as typed: a number when it reads as one, else the text for the back end to refuse.
function portValue(text) {
  const trimmed = String(text).trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : trimmed;
}

function textOf(field, value) {
  if (value === undefined || value === null) return "";
  if (field.kind === "stringList") return (Array.isArray(value) ? value : [value]).join("\n");
  if (field.kind === "labeledPortList") {
    return (Array.isArray(value) ? value : []).map((entry) => `${entry.port ?? ""} ${entry.label ?? ""}`.trim()).join("\n");
  }
  if (field.kind === "jsonTextmate") return Object.keys(value || {}).length ? JSON.stringify(value, null, 2) : "";
  return String(value);
}

function control(field, value) {
  const name = "run-field-" + field.key;
  if (field.kind === "select") {
    const select = el("select", { attrs: { name, id: name } },
                      ...field.options.map((option) => el("option", { text: option.label, attrs: { value: option.value } })));
    select.value = value || field.options[0].value;
    return select;
  }
  if (field.kind === "checkbox") {
    const box = el("input", { attrs: { type: "checkbox", name, id: name } });
    box.checked = value === undefined || value === null ? Boolean(CHECKBOX_DEFAULTS[field.key]) : value === true || value === 1;
    return box;
  }
  const multi = ["stringList", "labeledPortList", "jsonTextmate"].includes(field.kind);
  const placeholder = field.kind === "labeledPortList"
    ? `${field.placeholder} ${field.secondaryPlaceholder || ""}`.trim() : field.placeholder;
  const input = el(multi ? "textarea" : "input", { attrs: {
    name, id: name, placeholder, spellcheck: "false", autocomplete: "off", rows: multi ? field.rows || 3 : undefined,
    type: multi ? undefined : "text", inputmode: field.kind === "number" ? "numeric" : undefined } });
  input.value = textOf(field, value);
  return input;
}

// The value a field gives the profile, or undefined to leave the key out; throws a message for the field.
function valueOf(field, input) {
  if (field.kind === "checkbox") return input.checked;
  const text = input.value;
  switch (field.kind) {
    case "stringList": {
      const items = lines(text);
      return items.length ? items : undefined;
    }
    case "number": return text.trim() ? portValue(text) : undefined;
    case "labeledPortList": {
      const entries = lines(text).map((line) => {
        const [port, ...label] = line.split(/\s+/);
        return { port: portValue(port), label: label.join(" ") };
      });
      return entries.length ? entries : undefined;
    }
    case "jsonTextmate": {
      if (!text.trim()) return undefined;
      let parsed;
      try {
        parsed = JSON.parse(text);
      } catch {
        throw new Error(field.label + " must be a JSON object, such as " + field.placeholder);
      }
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
        throw new Error(field.label + " must be a JSON object, such as " + field.placeholder);
      }
      return parsed;
    }
    default: return text.trim() ? text.trim() : undefined;
  }
}

// The port of a loopback http URL, for a preview that needs the run-target route of that port.
function loopbackPort(url) {
  try {
    const parsed = new URL(url);
    if (parsed.protocol !== "http:" || !["127.0.0.1", "localhost", "[::1]"].includes(parsed.hostname)) return null;
    return parsed.port ? Number(parsed.port) : 80;
  } catch {
    return null;
  }
}

// { contract, profile: the object in the file or null for a new one, onSave(object) -> Promise<error
// message or null>, onCancel }. Answers the form's element.
export function profileForm({ contract, profile, onSave, onCancel }) {
  const original = profile ? { ...profile } : { runner: "custom" };
  const fields = (contract && Array.isArray(contract.fields) ? contract.fields : []);
  const rows = new Map();
  const form = el("form", { className: "run-form", attrs: { "aria-label": profile ? "Edit run profile" : "New run profile",
                                                             novalidate: true } });
  const formError = el("p", { className: "run-form-error", attrs: { role: "alert" } });
  form.append(el("h3", { text: profile ? "Edit " + (first(profile, "profileId") || "run profile") : "New run profile" }));

  const addRow = (key, label, input, description = "") => {
    const error = el("p", { className: "run-field-error", attrs: { id: input.id + "-error", role: "alert" } });
    const help = description ? el("p", { className: "run-field-help muted", text: description, attrs: { id: input.id + "-help" } }) : null;
    input.setAttribute("aria-describedby", [help ? help.id : "", error.id].filter(Boolean).join(" "));
    const caption = el("label", { attrs: { for: input.id }, text: label });
    const row = input.type === "checkbox"
      ? el("div", { className: "run-field run-field-check", attrs: { "data-field": key } }, input, caption, help || "", error)
      : el("div", { className: "run-field", attrs: { "data-field": key } }, caption, input, help || "", error);
    rows.set(key, { row, input, error });
    form.append(row);
  };

  for (const field of fields) {
    if (field.key === "sidebarUrl") {
      const preview = el("input", { attrs: { type: "checkbox", id: "run-field-preview", name: "run-field-preview" } });
      preview.checked = Boolean(first(original, "sidebarUrl"));
      addRow(PREVIEW, "Open a preview once the URL answers", preview,
             "The URL is waited for, then shown in the sidebar through the server.");
      preview.addEventListener("change", applyVisibility);
    }
    addRow(field.key, field.label + (field.required ? " (required)" : ""), control(field, first(original, field.key)),
           field.description);
  }
  const runner = rows.get("runner") ? rows.get("runner").input : null;
  if (runner) runner.addEventListener("change", applyVisibility);

  const pagePreview = () => Boolean(runner && runner.value === "pagePreview");
  // A Page Preview always previews; the other runners only with the preview switched on.
  const previewOff = () => rows.has(PREVIEW) && !rows.get(PREVIEW).input.checked && !pagePreview();

  function visible(field) {
    const condition = field.visibleWhen;
    if (condition && runner) {
      const value = runner.value;
      if ("equals" in condition && value !== condition.equals) return false;
      if ("notEquals" in condition && value === condition.notEquals) return false;
    }
    return !(PREVIEW_FIELDS.has(field.key) && previewOff());
  }

  function applyVisibility() {
    for (const field of fields) rows.get(field.key).row.hidden = !visible(field);
    if (rows.has(PREVIEW)) rows.get(PREVIEW).row.hidden = pagePreview();
  }
  applyVisibility();

  function showError(key, text) {
    const target = key && rows.get(key) && !rows.get(key).row.hidden ? rows.get(key) : null;
    if (!target) {
      formError.textContent = text;
      return;
    }
    target.error.textContent = text;
    target.input.setAttribute("aria-invalid", "true");
    target.input.focus();
  }

  function clearErrors() {
    formError.textContent = "";
    for (const { input, error } of rows.values()) {
      error.textContent = "";
      input.removeAttribute("aria-invalid");
    }
  }

  function build() {
    const result = { ...original };
    const noPreview = previewOff();
    for (const field of fields) {
      if (!visible(field)) {
        if (noPreview && PREVIEW_FIELDS.has(field.key)) {
          delete result[field.key];
          if (TWINS[field.key]) delete result[TWINS[field.key]];
        }
        continue;
      }
      let value;
      try {
        value = valueOf(field, rows.get(field.key).input);
      } catch (error) {
        return { key: field.key, error: error.message };
      }
      if (TWINS[field.key]) delete result[TWINS[field.key]];
      if (value === undefined) delete result[field.key];
      else result[field.key] = value;
    }
    // A preview goes through the route of the URL's port: a loopback URL without a port given takes its own.
    if (!noPreview && !pagePreview() && result.sidebarUrl && result.port === undefined && loopbackPort(result.sidebarUrl)) {
      result.port = loopbackPort(result.sidebarUrl);
    }
    return { profile: result };
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clearErrors();
    const built = build();
    if (built.error) {
      showError(built.key, built.error);
      return;
    }
    form.dataset.state = "saving";
    const refusal = await onSave(built.profile);
    form.dataset.state = refusal ? "refused" : "saved";
    if (refusal) showError(fieldOfError(refusal), refusal);
  });
  form.append(formError, el("div", { className: "run-form-buttons" },
    el("button", { className: "primary", text: "Save", attrs: { type: "submit" } }),
    el("button", { text: "Cancel", attrs: { type: "button" }, on: { click: onCancel } })));
  return form;
}
