// Edits that an agent in a sidebar app proposes for a file, reviewed where the file is open. The
// worker keeps each file's records ("editor.agentEdits.documentState.get") and tells every window
// when they change ("editor.agentEdits.changed"). Each pending edit of the file in front is shown as
// a change in the editor: the text it replaces marked, the lines it proposes below them, with Accept
// and Reject; a bar above the editor offers the same for all of the file's edits. A decision goes to
// the worker ("editor.agentEdits.decide"). An edit accepted here is first applied to this window's
// buffer as an edit of the user's (undone with Ctrl+Z, written by a save) and kept as the worker's
// draft; only then is the decision sent, so the agent never hears of an edit the file may not hold.
//
// An edit as an agent publishes it: { id, oldText, newText, line }. `oldText` is the text it
// replaces, found where it stands now (the occurrence nearest `line` when it stands more than once);
// an empty `oldText` inserts `newText` at the start of `line`.
import { editor as channel } from "../../connection.mjs";
import { el, setText } from "../../dom.mjs";
import { plural } from "../../plural.mjs";

const RENDER_DELAY_MS = 150;
// Occurrences of an edit's text looked at to find the one nearest its line.
const MATCH_LIMIT = 1000;
const SCROLLBAR_PX = 12;

// `say(tab, text)` tells the person what came of a decision, in the editor's notice line;
// `keepDraft(tab)` answers, once the worker holds the tab's text as its draft, whether it does.
export function agentEditReview({ say, keepDraft }) {
  let monaco = null;
  let view = null;
  // file tab -> what this window knows of its edits
  const entries = new Map();
  let shown = null;
  let widgets = 0;
  const bar = {
    node: el("div", { className: "agent-edits-bar", attrs: { role: "toolbar", "aria-label": "Agent edits", hidden: true } }),
    text: el("span", { className: "agent-edits-count", attrs: { role: "status" } }),
  };
  const button = (text, label, run) => el("button", { text, attrs: { type: "button", "aria-label": label },
                                                       on: { click: run } });
  bar.buttons = [
    button("Previous", "Previous Agent Edit", () => step(-1)),
    button("Next", "Next Agent Edit", () => step(1)),
    button("Accept All", "Accept All Agent Edits", () => decideAll("accept")),
    button("Reject All", "Reject All Agent Edits", () => decideAll("reject")),
  ];
  bar.node.append(bar.text, ...bar.buttons);

  // Where the edit's text stands in the model now, or null when the file no longer holds it.
  function locate(model, edit) {
    const line = Number.isInteger(edit.line) && edit.line > 0 ? edit.line : null;
    if (edit.oldText === "") {
      if (!line) return null;
      if (line <= model.getLineCount()) return new monaco.Range(line, 1, line, 1);
      const last = model.getLineCount();
      return new monaco.Range(last, model.getLineMaxColumn(last), last, model.getLineMaxColumn(last));
    }
    const matches = model.findMatches(edit.oldText, false, false, true, null, false, MATCH_LIMIT);
    if (!matches.length) return null;
    const distance = (match) => (line ? Math.abs(match.range.startLineNumber - line) : 0);
    return matches.reduce((best, match) => (distance(match) < distance(best) ? match : best)).range;
  }

  // The lines the edit changes, `first`..`last` (none, `last` = `first` - 1, when it only adds lines
  // there), and the lines that would stand in their place; the lines it leaves as they are aside.
  function proposal(model, range, newText) {
    const first = range.startLineNumber;
    const before = [];
    for (let line = first; line <= range.endLineNumber; line++) before.push(model.getLineContent(line));
    const after = (before[0].slice(0, range.startColumn - 1) + newText.replace(/\r\n?/g, "\n") +
                   before[before.length - 1].slice(range.endColumn - 1)).split("\n");
    let head = 0;
    while (head < before.length && head < after.length && before[head] === after[head]) head++;
    let tail = 0;
    while (tail < before.length - head && tail < after.length - head &&
           before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
    return { first: first + head, last: range.endLineNumber - tail, lines: after.slice(head, after.length - tail) };
  }

  // The pending edits of a file as the page can show them, in file order; an edit whose text is no
  // longer there (or that says nothing the page can read) comes last, with no range.
  function located(entry) {
    const model = entry.tab.model;
    const edits = entry.pending.map((record) => {
      const edit = record.edit && typeof record.edit === "object" ? record.edit : {};
      const readable = typeof edit.oldText === "string" && typeof edit.newText === "string";
      const range = readable ? locate(model, edit) : null;
      return { record, edit, range, readable, shape: range ? proposal(model, range, edit.newText) : null };
    });
    const order = (item) => (item.range ? item.range.startLineNumber : Infinity);
    return edits.sort((a, b) => order(a) - order(b));
  }

  // The proposed lines a zone shows: where the edit applies, those that would stand in place of the
  // marked ones; elsewhere its whole text.
  function zoneLines(item) {
    if (item.shape) return item.shape.lines;
    return item.readable ? item.edit.newText.replace(/\r\n?/g, "\n").split("\n") : [];
  }

  function zoneNode(item, place, count, entry) {
    const name = `agent edit ${place} of ${count}`;
    const title = !item.readable ? `Agent edit ${place} of ${count}: not an edit this editor can show`
      : !item.range ? `Agent edit ${place} of ${count}: its text is no longer in the file`
        : `Agent edit ${place} of ${count}`;
    const actions = [];
    if (item.range) actions.push(button("Accept", "Accept " + name, () => decide(entry, [item.record], "accept")));
    actions.push(button("Reject", "Reject " + name, () => decide(entry, [item.record], "reject")));
    const lines = zoneLines(item);
    const removes = item.shape && item.shape.last >= item.shape.first;
    const text = lines.length ? el("pre", { className: "agent-edit-new", text: lines.join("\n") })
      : el("div", { className: "agent-edit-note", text: removes ? "Removes the marked lines." : "Changes nothing." });
    return el("div", { className: "agent-edit-zone", attrs: { role: "group", "aria-label": title, "data-edit-id": item.record.id,
                                                               "data-stale": String(!item.range) } },
              el("div", { className: "agent-edit-head" }, el("span", { text: title }), ...actions), text);
  }

  function render(entry) {
    if (entry.tab !== shown || !view || view.getModel() !== entry.tab.model) return;
    clearTimeout(entry.timer);
    const model = entry.tab.model;
    const items = located(entry);
    entry.items = items;
    const marks = [];
    for (const item of items) {
      if (!item.shape || item.shape.last < item.shape.first) continue;
      marks.push({ range: new monaco.Range(item.shape.first, 1, item.shape.last, 1),
                   options: { isWholeLine: true, className: "agent-edit-old-line", linesDecorationsClassName: "agent-edit-gutter" } });
      if (!item.range.isEmpty()) marks.push({ range: item.range, options: { inlineClassName: "agent-edit-old-text" } });
    }
    entry.marks = model.deltaDecorations(entry.marks || [], marks);
    // The edits' places are made again only when what they show changed, so a button keeps the
    // keyboard; when its edit goes, the keyboard goes to the edit now in its place, else to the text.
    const key = JSON.stringify(items.map((item) => [item.record.id, item.record.ts, item.shape, item.readable]));
    if (key !== entry.placedKey || entry.placedModel !== model) {
      const focused = entry.placed.findIndex(({ node }) => node.contains(document.activeElement));
      const focusedId = focused < 0 ? null : entry.placed[focused].node.dataset.editId;
      place(entry, items);
      entry.placedKey = key;
      entry.placedModel = model;
      if (focused >= 0) {
        const again = entry.placed.find(({ node }) => node.dataset.editId === focusedId) ||
                      entry.placed[Math.min(focused, entry.placed.length - 1)];
        if (again) again.node.querySelector("button").focus();
        else view.focus();
      }
    }
    showBar(entry);
  }

  // After an edit of the text: a file without edits to review costs its typing nothing.
  function renderSoon(entry) {
    if (!entry.pending.length && !entry.placed.length) return;
    clearTimeout(entry.timer);
    entry.timer = setTimeout(() => render(entry), RENDER_DELAY_MS);
  }

  function showBar(entry) {
    const items = entry && entry.tab === shown ? entry.items || [] : [];
    bar.node.hidden = !items.length;
    if (!items.length) return;
    const stale = items.filter((item) => !item.range).length;
    setText(bar.text, `${plural(items.length, "agent edit")} to review` +
                      (stale ? ` (${stale} no longer ${stale === 1 ? "matches" : "match"} the text)` : ""));
    const acceptAll = bar.buttons[2];
    acceptAll.disabled = !items.some((item) => item.range);
  }

  // Where the edit's box goes across the editor: from the text's left edge to the scroll bar.
  function across(node) {
    const layout = view.getLayoutInfo();
    node.style.left = layout.contentLeft + "px";
    node.style.width = Math.max(layout.width - layout.contentLeft - layout.verticalScrollbarWidth -
                                layout.minimap.minimapWidth, 0) + "px";
  }

  // Each edit in the text: a view zone keeps the room below the lines it changes, and an overlay
  // widget over that room shows the edit (what a zone holds is hidden from assistive technology).
  function place(entry, items) {
    unplace(entry);
    const model = entry.tab.model;
    const font = view.getOption(monaco.editor.EditorOption.fontInfo);
    const width = view.getLayoutInfo().contentWidth;
    view.changeViewZones((zones) => {
      entry.placed = items.map((item, index) => {
        const node = zoneNode(item, index + 1, items.length, entry);
        Object.assign(node.style, { top: "-1000px", fontFamily: font.fontFamily, fontSize: font.fontSize + "px",
                                    lineHeight: font.lineHeight + "px" });
        across(node);
        const lines = zoneLines(item);
        // A line wider than the editor scrolls sideways in its box, below which its scroll bar needs room.
        const wide = lines.some((line) => line.length * font.typicalHalfwidthCharacterWidth > width);
        const height = (1 + Math.max(lines.length, 1)) * font.lineHeight + (wide ? SCROLLBAR_PX : 0);
        // Where it applies, below the lines it changes; elsewhere above the line it names.
        const after = item.shape ? item.shape.last : Math.min((Number(item.edit.line) || 1) - 1, model.getLineCount());
        const zone = zones.addZone({ afterLineNumber: Math.max(after, 0), heightInPx: height, domNode: el("div"),
                                     onDomNodeTop: (top) => { node.style.top = top + "px"; },
                                     onComputedHeight: (computed) => { node.style.height = computed + "px"; } });
        const id = "agent-edit-" + ++widgets;
        const widget = { getId: () => id, getDomNode: () => node, getPosition: () => null };
        view.addOverlayWidget(widget);
        return { zone, widget, node };
      });
    });
  }

  function unplace(entry) {
    if (!entry.placed.length) return;
    view.changeViewZones((zones) => { for (const { zone } of entry.placed) zones.removeZone(zone); });
    for (const { widget } of entry.placed) view.removeOverlayWidget(widget);
    entry.placed = [];
  }

  // The marks and boxes of a file no longer in front go; its records stay.
  function hide(entry) {
    clearTimeout(entry.timer);
    if (entry.tab.model && entry.marks) entry.marks = entry.tab.model.deltaDecorations(entry.marks, []);
    if (view) unplace(entry);
    entry.placedKey = null;
  }

  async function read(entry) {
    const seq = (entry.seq = (entry.seq || 0) + 1);
    let state;
    try {
      state = await channel.request("editor.agentEdits.documentState.get", { path: entry.tab.path });
    } catch (error) {
      console.warn("the agent edits of " + entry.tab.path + " could not be read:", error);
      return;
    }
    if (entries.get(entry.tab) !== entry || seq !== entry.seq) return;
    entry.path = state && typeof state.path === "string" ? state.path : entry.tab.path;
    const pending = state && Array.isArray(state.pending) ? state.pending : [];
    entry.pending = pending.filter((record) => record && typeof record.id === "string");
    render(entry);
  }

  // The accepted edits in this window's buffer, all in one step of its undo history. An edit whose
  // text moved since it was shown is found again; one no longer there is left out. Answers the edits
  // applied, the model's version after them and the edits that take them back.
  function apply(entry, records) {
    const model = entry.tab.model;
    const edits = [];
    const applied = [];
    for (const record of records) {
      const range = locate(model, record.edit);
      if (!range || edits.some((other) => monaco.Range.areIntersecting(other.range, range))) continue;
      edits.push({ range, text: record.edit.newText, forceMoveMarkers: true });
      applied.push(record);
    }
    let inverse = [];
    if (edits.length) {
      model.pushStackElement();
      model.pushEditOperations(view && view.getModel() === model ? view.getSelections() : [], edits,
                               (undo) => { inverse = undo; return null; });
      model.pushStackElement();
    }
    return { records: applied, version: model.getVersionId(), inverse };
  }

  // The text as it was before `step`, while nothing changed it since; answers whether it is.
  function takeBack(entry, step) {
    const model = entry.tab.model;
    if (entries.get(entry.tab) !== entry || model.getVersionId() !== step.version) return false;
    model.pushEditOperations([], step.inverse, () => null);
    model.pushStackElement();
    return true;
  }

  // Accepted edits go into the buffer and the worker's draft before the decision is sent: a window
  // closed on the way leaves them in the draft, never an agent told of an edit the file lost.
  async function decide(entry, records, decision) {
    // One decision at a time: a second click meanwhile is not a second decision.
    if (entry.deciding || !records.length) return;
    entry.deciding = true;
    let step = null;
    try {
      if (decision === "accept") {
        step = apply(entry, records);
        const missed = records.length - step.records.length;
        if (missed) say(entry.tab, `${plural(missed, "edit")} no longer matched the text and ${missed === 1 ? "was" : "were"} not accepted.`);
        if (!step.records.length) return;
        if (!await keepDraft(entry.tab)) {
          say(entry.tab, "Not accepted: the edited text could not be kept as a draft." +
                         (takeBack(entry, step) ? "" : " The edit stays in the text."));
          return;
        }
      }
      const chosen = step ? step.records : records;
      const answer = await channel.request("editor.agentEdits.decide", { path: entry.tab.path, decision,
                                                                         ids: chosen.map((record) => record.id) });
      const recorded = new Set(answer && Array.isArray(answer.recorded) ? answer.recorded : []);
      const elsewhere = chosen.filter((record) => !recorded.has(record.id)).length;
      // Accepted elsewhere, the same text is in the other window's draft; rejected, the person decides.
      if (elsewhere) {
        say(entry.tab, (elsewhere === 1 ? "The edit was" : `${elsewhere} of the edits were`) + " decided elsewhere already." +
                       (step ? ` ${elsewhere === 1 ? "It stays" : "They stay"} in the text.` : ""));
      }
    } catch (error) {
      // The worker's refusal leaves the decision untaken; without an answer it may have been taken,
      // and the text keeps the edits.
      const refused = typeof error.code === "number" || error.code === "project_switching";
      const kept = step && !(refused && takeBack(entry, step));
      say(entry.tab, `Not ${decision === "accept" ? "accepted" : "rejected"}: ${error.message}` + (kept ? ". The edit stays in the text." : ""));
    } finally {
      entry.deciding = false;
      if (entries.get(entry.tab) === entry) await read(entry);
    }
  }

  // Every edit that can be applied together (the first of two that overlap), or every pending one.
  function decideAll(decision) {
    const entry = entries.get(shown);
    if (!entry || !entry.items) return;
    const chosen = [];
    for (const item of entry.items) {
      if (decision === "reject") chosen.push(item);
      else if (item.range && !chosen.some((other) => monaco.Range.areIntersecting(other.range, item.range))) chosen.push(item);
    }
    decide(entry, chosen.map((item) => item.record), decision);
  }

  // The keyboard to the next (or previous) edit's first button, the edit in view.
  function step(direction) {
    const entry = entries.get(shown);
    if (!entry || !entry.items || !entry.items.length) return;
    const focused = entry.items.findIndex((item) => document.activeElement &&
      document.activeElement.closest(`.agent-edit-zone[data-edit-id="${CSS.escape(item.record.id)}"]`));
    const index = focused < 0 ? (direction > 0 ? 0 : entry.items.length - 1)
      : (focused + direction + entry.items.length) % entry.items.length;
    const item = entry.items[index];
    const line = item.shape ? Math.max(item.shape.first - 1, 1) : Math.max(Number(item.edit.line) || 1, 1);
    view.revealLinesInCenterIfOutsideViewport(line, item.shape ? Math.max(item.shape.last, item.shape.first) + 1 : line);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const zone = view.getDomNode().querySelector(`.agent-edit-zone[data-edit-id="${CSS.escape(item.record.id)}"] button`);
      if (zone) zone.focus();
    }));
  }

  channel.events.on("editor.agentEdits.changed", (params) => {
    const path = params && typeof params.path === "string" ? params.path : null;
    for (const entry of entries.values()) if (path === entry.tab.path || path === entry.path) read(entry);
  });
  // A worker started again keeps no records: what it holds now is what stands.
  channel.events.on("connect", ({ reconnect }) => {
    if (reconnect) for (const entry of entries.values()) read(entry);
  });

  return {
    node: bar.node,
    attach(api, editorView) {
      monaco = api;
      view = editorView;
      view.onDidLayoutChange(() => {
        for (const entry of entries.values()) for (const { node } of entry.placed) across(node);
      });
      // Another font or line height: the boxes are measured again.
      view.onDidChangeConfiguration((event) => {
        if (!event.hasChanged(monaco.editor.EditorOption.fontInfo)) return;
        const entry = entries.get(shown);
        if (entry) {
          entry.placedKey = null;
          render(entry);
        }
      });
    },
    // A file tab whose model was made (opened, or renamed): its edits are read and followed.
    follow(tab) {
      const before = entries.get(tab);
      if (before) {
        before.listener.dispose();
        hide(before);
      }
      const entry = { tab, pending: [], items: [], placed: [] };
      entry.listener = tab.model.onDidChangeContent(() => renderSoon(entry));
      entries.set(tab, entry);
      read(entry);
    },
    forget(tab) {
      const entry = entries.get(tab);
      if (!entry) return;
      entries.delete(tab);
      entry.listener.dispose();
      hide(entry);
      if (shown === tab) {
        shown = null;
        showBar(null);
      }
    },
    // The tab in front (a file tab shown in the editor, or null).
    show(tab) {
      if (shown && shown !== tab && entries.has(shown)) hide(entries.get(shown));
      shown = tab;
      const entry = tab && entries.get(tab);
      if (entry) render(entry);
      else showBar(null);
    },
  };
}
