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

function show(title, body, buttons, initialFocus, otherwise = null) {
  return new Promise((resolve) => {
    const dialog = el("dialog", { className: "modal", attrs: { "aria-label": title } });
    const asker = document.activeElement;
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      if (keyboardLost()) giveBack(asker, otherwise);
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
    dialog.addEventListener("keydown", (event) => {
      if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
        goRound(dialog, event);
        return;
      }
      // An answer's own key (Save's Ctrl+S) answers it, as its button would.
      const keyed = buttons.find((button) => (button.keys || []).some((key) => matchesKey(event, key)));
      if (!keyed) return;
      event.preventDefault();
      answer(keyed.value());
    });
    document.body.append(dialog);
    dialog.showModal();
    (initialFocus || row.querySelector(".primary") || row.lastChild).focus();
  });
}

// ask({ title, message, actions: [{ label, value, primary, keys: ["Ctrl+S"] }], cancel: "Cancel", checkbox: "Don't ask again",
// otherwise }) answers { value, checked }; cancelling answers { value: null, checked }.
export function ask({ title, message, actions, cancel = "Cancel", checkbox, otherwise = null }) {
  const box = checkbox ? el("input", { attrs: { type: "checkbox", "aria-label": checkbox } }) : null;
  const body = [el("p", { className: "modal-message", text: message })];
  if (box) body.push(el("label", { className: "modal-check" }, box, " " + checkbox));
  const checked = () => (box ? box.checked : false);
  const buttons = actions.map((action) => ({ label: action.label, primary: action.primary, keys: action.keys,
                                             value: () => ({ value: action.value, checked: checked() }) }));
  buttons.push({ label: cancel, cancel: true, value: () => ({ value: null, checked: checked() }) });
  return show(title, body, buttons, null, otherwise);
}

export async function confirm(title, message, label = "OK", { otherwise = null } = {}) {
  const { value } = await ask({ title, message, actions: [{ label, value: true, primary: true }], otherwise });
  return value === true;
}

// A text field: answers the text, or null when cancelled. A prefilled value is selected whenever the
// field takes the focus, so what is typed or pasted replaces it instead of joining it. `check(text)`
// answers what is wrong with the text ("" when nothing): it is said under the field as it is typed, and
// the action waits until it is right, the text kept as typed.
export function prompt({ title, label, value = "", action = "OK", check = null }) {
  const field = el("input", { attrs: { type: "text", "aria-label": label, spellcheck: "false", autocomplete: "off" },
                              on: { focus: () => field.select() } });
  field.value = value;
  const problem = el("p", { className: "modal-problem", attrs: { role: "alert" } });
  const body = [el("label", { className: "modal-field" }, el("span", { text: label }), field), problem];
  const answered = show(title, body, [{ label: action, primary: true, submit: true, value: () => field.value },
                                      { label: "Cancel", cancel: true, value: () => null }], field);
  if (check) {
    // A disabled action is also what Enter in the field does nothing with.
    const submit = field.form.querySelector("button.primary");
    const said = () => {
      const wrong = check(field.value) || "";
      problem.textContent = wrong;
      field.setAttribute("aria-invalid", String(Boolean(wrong)));
      submit.disabled = Boolean(wrong);
    };
    field.addEventListener("input", said);
    said();
  }
  return answered;
}
