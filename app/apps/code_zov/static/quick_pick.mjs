// A list to pick from under a text box at the top of the page (go to file, commands, themes,
// branches): typing filters, arrows move, Enter picks, Escape closes.
import { holdKeys } from "./commands.mjs";
import { el } from "./dom.mjs";
import { plural } from "./plural.mjs";

const MAX_ROWS = 200;
let current = null;
// The lists made so far, for ids of their own.
let lists = 0;

function highlighted(text, indexes) {
  const node = el("span", { className: "pick-label" });
  const marked = new Set(indexes || []);
  let run = "";
  let inMark = false;
  const flush = () => {
    if (!run) return;
    node.append(inMark ? el("mark", { text: run }) : document.createTextNode(run));
    run = "";
  };
  for (let i = 0; i < text.length; i++) {
    if (marked.has(i) !== inMark) {
      flush();
      inMark = !inMark;
    }
    run += text[i];
  }
  flush();
  return node;
}

export function closePick() {
  if (!current) return;
  const { node, restore, onClose } = current;
  current = null;
  node.remove();
  if (onClose) onClose();
  if (restore && restore.isConnected) restore.focus();
}

// pick({ label, placeholder, value, note, items: (query) => [{ label, detail, indexes, value, pending }] | Promise,
//        selected, onPick(item, query), onActive(item), onEarlyEnter(query) })
// `items` is called on each change of the text; the page's own filtering is up to the caller
// (fuzzy.mjs helps). A row whose value is null says something and is not picked (Enter keeps the box);
// a `pending` one stands for a list still on its way: an Enter before the list for the text arrived
// closes the box and hands the text to `onEarlyEnter`, when given. `note` is said above the list;
// `selected` false puts the cursor after the text given, where typing goes on.
export function pick({ label, placeholder = "", value = "", note = "", selected = true, items, onPick, onActive, onClose, onEarlyEnter }) {
  closePick();
  const restore = document.activeElement;
  const field = el("input", { attrs: { type: "text", "aria-label": label, placeholder, spellcheck: "false",
                                       autocomplete: "off", role: "combobox", "aria-expanded": "true" } });
  const list = el("div", { className: "pick-list", attrs: { role: "listbox", "aria-label": label + " results" } });
  const said = el("p", { className: "pick-note", text: note, attrs: { role: "status" } });
  said.hidden = !note;
  const node = el("div", { className: "pick", attrs: { role: "dialog", "aria-label": label } }, field, said, list);
  let shown = [];
  // The text the shown list is for.
  let listedFor = null;
  let activeIndex = 0;
  let generation = 0;

  const setActive = (index) => {
    if (!shown.length) return;
    activeIndex = (index + shown.length) % shown.length;
    list.querySelectorAll(".pick-row").forEach((row, i) => row.setAttribute("aria-selected", String(i === activeIndex)));
    const row = list.children[activeIndex];
    // A screen reader reads the row the arrows reach, the keyboard staying in the box.
    field.setAttribute("aria-activedescendant", row ? row.id : "");
    if (row) row.scrollIntoView({ block: "nearest" });
    if (onActive) onActive(shown[activeIndex]);
  };
  // What is picked is on its way until its promise settles: the keys pressed meanwhile wait for it.
  const choose = (item) => {
    if (item.value === null) return;
    const query = field.value;
    closePick();
    if (item && onPick) holdKeys(onPick(item, query));
  };
  const enter = () => {
    const item = shown[activeIndex];
    if (onEarlyEnter && (listedFor !== field.value || (item && item.pending))) {
      const query = field.value;
      closePick();
      holdKeys(onEarlyEnter(query));
    } else if (item) choose(item);
  };
  const refresh = async () => {
    const mine = ++generation;
    const found = await items(field.value);
    if (mine !== generation || current === null || current.node !== node) return;
    shown = (found || []).slice(0, MAX_ROWS);
    listedFor = field.value;
    list.replaceChildren(...shown.map((item, index) => el("div", {
      className: "pick-row", attrs: { role: "option", "aria-selected": "false", "data-index": index, id: `${list.id}-${index}` },
      on: { mousedown: (event) => { event.preventDefault(); choose(item); } },
    }, highlighted(item.label, item.indexes), el("span", { className: "pick-detail", text: item.detail || "" }))));
    node.dataset.count = String(shown.length);
    // A row that only says something ("No matching files") is no result: the count says it instead.
    const results = shown.filter((item) => item.value !== null).length;
    count.textContent = results || !shown.length ? plural(results, "result") : shown[0].label;
    if (!shown.length) field.removeAttribute("aria-activedescendant");
    setActive(0);
  };

  list.id = "pick-list-" + ++lists;
  field.setAttribute("aria-controls", list.id);
  field.setAttribute("aria-autocomplete", "list");
  const count = el("p", { className: "pick-count", attrs: { role: "status" } });
  field.value = value;
  field.addEventListener("input", refresh);
  field.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown") setActive(activeIndex + 1);
    else if (event.key === "ArrowUp") setActive(activeIndex - 1);
    else if (event.key === "Enter") enter();
    else if (event.key === "Escape") closePick();
    // The box holds the keyboard while it is open: Tab stays in it.
    else if (event.key !== "Tab") return;
    event.preventDefault();
    event.stopPropagation();
  });
  field.addEventListener("blur", () => setTimeout(() => { if (current && current.node === node && !node.contains(document.activeElement)) closePick(); }, 0));
  node.append(count);
  document.body.append(node);
  current = { node, restore, onClose };
  field.focus();
  if (selected) field.select();
  refresh();
  return { refresh, field };
}
