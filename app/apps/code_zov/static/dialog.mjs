// Questions: modal ones, a message with buttons (and an optional check box) or a text field, each
// answering a promise, Escape or closing answering the cancel value; and the answers of a question
// asked in place (a bar, a panel). Either way the keyboard goes to the answers, and back to the
// control that asked once one is chosen (a modal dialog's close gives it back by itself, unless the
// view drew that control anew meanwhile: then wherever `otherwise` puts it). A modal question holds
// the keyboard until it is answered: Tab and Shift+Tab go round its controls, and the page's keys wait.
import { matchesKey } from "./commands.mjs";
import { el } from "./dom.mjs";

// The keyboard back on `asker`, or where it cannot take it (gone, hidden), wherever `otherwise` puts it.
function giveBack(asker, otherwise) {
  if (asker && asker.isConnected && asker !== document.body) {
    asker.focus();
    if (document.activeElement === asker) return;
  }
  if (otherwise) otherwise();
}

const keyboardLost = () => !document.activeElement || document.activeElement === document.body;

// The buttons answering a question asked in place, from `actions` ([label, run] each); the caller puts
// the keyboard on the first once they are in the page. A choice made with the keyboard on the answers
// gives it back to `asker` (the control that asked), and again once the answer's work is done if it
// was lost meanwhile (the asker hidden by it); to `otherwise` where the asker cannot take it.
export function answerButtons(actions, { asker = null, otherwise = null } = {}) {
  const buttons = actions.map(([label, run]) => el("button", { text: label, attrs: { type: "button" }, on: {
    click: () => {
      const keyboardThere = buttons.includes(document.activeElement);
      const done = (async () => run())();
      if (!keyboardThere) return;
      giveBack(asker, otherwise);
      done.finally(() => { if (keyboardLost()) giveBack(asker, otherwise); });
    },
  } }));
  return buttons;
}

// Tab from the last control goes to the first, Shift+Tab from the first to the last: the keyboard
// never leaves for the page behind, or the page around this one's frame.
function goRound(dialog, event) {
  const controls = [...dialog.querySelectorAll("input, button, select, textarea, [tabindex]")]
    .filter((node) => !node.disabled && node.tabIndex >= 0 && node.getClientRects().length);
  if (!controls.length) return;
  const [first, last] = [controls[0], controls[controls.length - 1]];
  const at = document.activeElement;
  const outside = !dialog.contains(at);
  const to = event.shiftKey ? (at === first || outside ? last : null) : (at === last || outside ? first : null);
  if (!to) return;
  event.preventDefault();
  to.focus();
}

// What a button's value answers to keep the dialog open.
const STAY = Symbol("stay");

// A button's `value()` may answer a promise: until it settles the dialog stays, and no other button,
// nor Escape, answers meanwhile.
function show(title, body, buttons, initialFocus, otherwise = null) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { className: "modal", attrs: { "aria-label": title } });
    const asker = document.activeElement;
    let answered = false;
    let pending = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      if (keyboardLost()) giveBack(asker, otherwise);
      resolve(value);
    };
    const press = async (button) => {
      if (pending || answered) return;
      pending = true;
      let value;
      try {
        value = await button.value();
      } finally {
        pending = false;
      }
      if (value !== STAY) answer(value);
    };
    const row = el("div", { className: "modal-buttons" });
    let first = null;
    for (const button of buttons) {
      const node = el("button", { text: button.label, className: button.primary ? "primary" : "",
                                  attrs: { type: button.submit ? "submit" : "button" },
                                  on: { click: (event) => { event.preventDefault(); press(button); } } });
      if (button.first) first = node;
      row.append(node);
    }
    const form = el("form", { on: { submit: (event) => {
      event.preventDefault();
      press(buttons.find((button) => button.primary) || buttons[0]);
    } } }, el("h2", { className: "modal-title", text: title }), ...body, row);
    dialog.append(form);
    dialog.addEventListener("cancel", (event) => { event.preventDefault(); press(buttons.find((b) => b.cancel)); });
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
        goRound(dialog, event);
        return;
      }
      // An answer's own key (Save's Ctrl+S) answers it, as its button would.
      const keyed = buttons.find((button) => (button.keys || []).some((key) => matchesKey(event, key)));
      if (!keyed) return;
      event.preventDefault();
      press(keyed);
    });
    document.body.append(dialog);
    dialog.showModal();
    (initialFocus || first || row.querySelector(".primary") || row.lastChild).focus();
  });
}

// ask({ title, message, actions: [{ label, value, primary, keys: ["Ctrl+S"] }], cancel: "Cancel", checkbox: "Don't ask again",
// otherwise, safe }) answers { value, checked }; cancelling answers { value: null, checked }. The keyboard
// starts on the primary action, or on cancel when `safe` (an action that destroys: an Enter pressed
// too soon keeps everything).
export function ask({ title, message, actions, cancel = "Cancel", checkbox, otherwise = null, safe = false }) {
  const box = checkbox ? el("input", { attrs: { type: "checkbox", "aria-label": checkbox } }) : null;
  const body = [el("p", { className: "modal-message", text: message })];
  if (box) body.push(el("label", { className: "modal-check" }, box, " " + checkbox));
  const checked = () => (box ? box.checked : false);
  const buttons = actions.map((action) => ({ label: action.label, primary: action.primary, keys: action.keys,
                                             value: () => ({ value: action.value, checked: checked() }) }));
  buttons.push({ label: cancel, cancel: true, first: safe, value: () => ({ value: null, checked: checked() }) });
  return show(title, body, buttons, null, otherwise);
}

export async function confirm(title, message, label = "OK", { otherwise = null, safe = false } = {}) {
  const { value } = await ask({ title, message, actions: [{ label, value: true, primary: true }], otherwise, safe });
  return value === true;
}

// A text field: answers the text, or null when cancelled. A prefilled value is selected whenever the
// field takes the focus, so what is typed or pasted replaces it instead of joining it. `check(text)`
// answers what is wrong with the text ("" when nothing): it is said under the field as it is typed, and
// the action waits until it is right, the text kept as typed. `apply(text)`, when given, does the work
// before the dialog closes and answers "" once done, else why not: that is said the same way, for as
// long as the text is the one refused.
export function prompt({ title, label, value = "", action = "OK", check = null, apply = null }) {
  const field = el("input", { attrs: { type: "text", "aria-label": label, spellcheck: "false", autocomplete: "off" },
                              on: { focus: () => field.select() } });
  field.value = value;
  const problem = el("p", { className: "modal-problem", attrs: { role: "alert" } });
  const body = [el("label", { className: "modal-field" }, el("span", { text: label }), field), problem];
  let refused = null;
  let applying = false;
  const submitted = async () => {
    const text = field.value;
    if (!apply) return text;
    applying = true;
    said();
    const wrong = await apply(text);
    applying = false;
    if (!wrong) return text;
    refused = { text, wrong };
    said();
    // A click on the action left the keyboard on it, which was disabled meanwhile.
    if (keyboardLost()) field.focus();
    return STAY;
  };
  const answered = show(title, body, [{ label: action, primary: true, submit: true, value: submitted },
                                      { label: "Cancel", cancel: true, value: () => null }], field);
  // A disabled action is also what Enter in the field does nothing with.
  const submit = field.form.querySelector("button.primary");
  function said() {
    const wrong = (check && check(field.value)) || (refused && refused.text === field.value ? refused.wrong : "");
    problem.textContent = wrong;
    field.setAttribute("aria-invalid", String(Boolean(wrong)));
    submit.disabled = Boolean(wrong) || applying;
  }
  field.addEventListener("input", said);
  said();
  return answered;
}
