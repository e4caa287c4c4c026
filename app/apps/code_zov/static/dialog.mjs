// Modal questions: a message with buttons (and an optional check box), or a text field. Each answers a
// promise; Escape or closing answers the cancel value.
import { el } from "./dom.mjs";

function show(title, body, buttons, initialFocus) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { className: "modal", attrs: { "aria-label": title } });
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    const row = el("div", { className: "modal-buttons" });
    for (const button of buttons) {
      row.append(el("button", { text: button.label, className: button.primary ? "primary" : "",
                                attrs: { type: button.submit ? "submit" : "button" },
                                on: { click: (event) => { event.preventDefault(); answer(button.value()); } } }));
    }
    const form = el("form", { on: { submit: (event) => {
      event.preventDefault();
      const primary = buttons.find((button) => button.primary) || buttons[0];
      answer(primary.value());
    } } }, el("h2", { className: "modal-title", text: title }), ...body, row);
    dialog.append(form);
    dialog.addEventListener("cancel", (event) => { event.preventDefault(); answer(buttons.find((b) => b.cancel).value()); });
    document.body.append(dialog);
    dialog.showModal();
    (initialFocus || row.querySelector(".primary") || row.lastChild).focus();
  });
}

// ask({ title, message, actions: [{ label, value, primary }], cancel: "Cancel", checkbox: "Don't ask again" })
// answers { value, checked }; cancelling answers { value: null, checked }.
export function ask({ title, message, actions, cancel = "Cancel", checkbox }) {
  const box = checkbox ? el("input", { attrs: { type: "checkbox", "aria-label": checkbox } }) : null;
  const body = [el("p", { className: "modal-message", text: message })];
  if (box) body.push(el("label", { className: "modal-check" }, box, " " + checkbox));
  const checked = () => (box ? box.checked : false);
  const buttons = actions.map((action) => ({ label: action.label, primary: action.primary,
                                             value: () => ({ value: action.value, checked: checked() }) }));
  buttons.push({ label: cancel, cancel: true, value: () => ({ value: null, checked: checked() }) });
  return show(title, body, buttons);
}

export async function confirm(title, message, label = "OK") {
  const { value } = await ask({ title, message, actions: [{ label, value: true, primary: true }] });
  return value === true;
}

// A text field: answers the text, or null when cancelled. A prefilled value is selected whenever the
// field takes the focus, so what is typed or pasted replaces it instead of joining it.
export function prompt({ title, label, value = "", action = "OK" }) {
  const field = el("input", { attrs: { type: "text", "aria-label": label, spellcheck: "false", autocomplete: "off" },
                              on: { focus: () => field.select() } });
  field.value = value;
  const body = [el("label", { className: "modal-field" }, el("span", { text: label }), field)];
  return show(title, body, [{ label: action, primary: true, submit: true, value: () => field.value },
                            { label: "Cancel", cancel: true, value: () => null }], field);
}
