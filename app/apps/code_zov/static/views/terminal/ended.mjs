// The terminals whose shells ended with the worker (a server restart, a killed worker): one "Ended" tab
// among the terminals, whatever their number, that names each of them and shows the screen of the one
// picked. Each keeps its own pane, its name and the New Terminal of its ended bar. A terminal that joins
// carries the time it ended in its name (given by the panel as it ended): the next run numbers its
// terminals from 1 again, and its "Terminal 1" is then not the ended one's name, nor are the ended ones
// of several restarts named alike.
import { closeMark, closesWithDelete, el } from "../../dom.mjs";

const twoDigits = (n) => String(n).padStart(2, "0");

// `label` and the time it ended (now), apart from the `taken` names.
export function endedName(label, taken, now = new Date()) {
  const at = [now.getHours(), now.getMinutes(), now.getSeconds()].map(twoDigits).join(":");
  let name = `${label} (ended ${at})`;
  for (let n = 2; taken.has(name); n++) name = `${label} (ended ${at}, ${n})`;
  return name;
}

export class EndedTerminals {
  // `on`: select(group), close(group), closeMember(group, member).
  constructor(on) {
    this.on = on;
    this.state = "closed";
    this.shellId = null;
    this.members = [];
    this.shown = null;
    this.visible = false;
    this.tab = el("button", { className: "terminal-tab", text: "Ended",
                              attrs: { type: "button", role: "tab", "aria-selected": "false" },
                              on: { click: () => on.select(this) } });
    this.closer = closeMark("terminal-tab-close", "Close Ended", () => on.close(this));
    closesWithDelete(this.tab, this.closer);
    this.head = el("div", { className: "terminal-tab-head", attrs: { role: "presentation", "data-state": "closed" } },
                   this.tab, this.closer);
    this.names = el("div", { className: "terminal-ended-names", attrs: { role: "group", "aria-label": "Ended terminals" } });
  }

  // A terminal tab whose shell ended: its head goes, its pane stays; `front` shows it first.
  add(member, front = false) {
    member.head.remove();
    this.members.push(member);
    if (front || !this.shown) this.shown = member;
    this.render();
  }

  // The member leaves the group (a new shell takes its place, or it was removed).
  take(member) {
    this.members = this.members.filter((other) => other !== member);
    if (this.shown === member) this.shown = this.members[0] || null;
    this.render();
  }

  pick(member) {
    this.shown = member;
    this.render();
    this.show(this.visible, true);
  }

  // The name of the terminal shown, which a person may go on from.
  shownName() {
    return this.names.querySelector('[aria-pressed="true"]');
  }

  render() {
    this.tab.title = "Ended: " + this.members.map((member) => member.label).join(", ");
    // Each closes alone too (its × or Delete on its name), the others staying.
    this.names.replaceChildren(...this.members.map((member) => {
      const name = el("button", { className: "terminal-ended-name", text: member.label,
                                  attrs: { type: "button", "aria-pressed": String(member === this.shown) },
                                  on: { click: () => this.pick(member) } });
      const mark = closeMark("terminal-ended-close", "Close " + member.label, () => this.on.closeMember(this, member));
      closesWithDelete(name, mark);
      return el("span", { className: "terminal-ended-entry" }, name, mark);
    }));
    if (this.shown) this.shown.ended.prepend(this.names);
  }

  show(visible, focus = false) {
    this.visible = visible;
    this.tab.setAttribute("aria-selected", String(visible));
    for (const member of this.members) member.show(visible && member === this.shown, focus && member === this.shown);
  }

  fitNow() {
    if (this.shown) this.shown.fitNow();
  }

  applyTheme() {
    for (const member of this.members) member.applyTheme();
  }

  dispose() {
    for (const member of this.members) member.dispose();
    this.members = [];
    this.head.remove();
  }
}
