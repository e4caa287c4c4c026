// Which lines of a text differ from a base text, as the editor's gutter shows them: lines added,
// lines changed, and the lines after which base lines were removed. The common start and end are set
// aside first; the middle is compared line by line with Myers' algorithm, and past MAX_EDITS edits
// the whole middle counts as changed, so a rewritten large file stays cheap.
const MAX_EDITS = 2000;
export const KEEP = 0;
export const DELETE = 1;
export const INSERT = 2;

function backtrack(trace, last, n, m) {
  const ops = [];
  let x = n;
  let y = m;
  for (let d = last; d > 0; d--) {
    // The furthest points of round d - 1, indexed by diagonal k at k + d + 1.
    const before = trace[d];
    const at = (k) => before[k + d + 1];
    const k = x - y;
    const fromK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const fromX = at(fromK);
    const fromY = fromX - fromK;
    while (x > fromX && y > fromY) {
      ops.push(KEEP);
      x--;
      y--;
    }
    if (fromK === k + 1) {
      ops.push(INSERT);
      y--;
    } else {
      ops.push(DELETE);
      x--;
    }
  }
  while (x > 0 && y > 0) {
    ops.push(KEEP);
    x--;
    y--;
  }
  return ops.reverse();
}

// The shortest edit script from `a` to `b`, or null past MAX_EDITS.
function editScript(a, b) {
  const n = a.length;
  const m = b.length;
  const limit = Math.min(n + m, MAX_EDITS);
  const offset = limit + 1;
  const v = new Int32Array(2 * limit + 3);
  const trace = [];
  for (let d = 0; d <= limit; d++) {
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(trace, d, n, m);
    }
  }
  return null;
}

// How the lines `b` are made from the lines `a`: one KEEP, DELETE or INSERT per line, in order.
export function lineScript(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const middleA = a.slice(start, endA);
  const middleB = b.slice(start, endB);
  const middle = editScript(middleA, middleB) ?? [...middleA.map(() => DELETE), ...middleB.map(() => INSERT)];
  return [...Array(start).fill(KEEP), ...middle, ...Array(a.length - endA).fill(KEEP)];
}

// Line numbers (from 1) in `text`: `added` and `modified` as [first, last] ranges, `deleted` as the
// lines after which base lines are missing (line 1 for lines removed at the start).
export function lineChanges(baseText, text) {
  const ops = lineScript(baseText.split("\n"), text.split("\n"));
  const changes = { added: [], modified: [], deleted: [] };
  let line = 0;
  let first = 0;
  let deleted = 0;
  let inserted = 0;
  const close = () => {
    if (inserted && deleted) changes.modified.push([first + 1, first + inserted]);
    else if (inserted) changes.added.push([first + 1, first + inserted]);
    else if (deleted) changes.deleted.push(Math.max(first, 1));
    deleted = 0;
    inserted = 0;
  };
  for (const op of ops) {
    if (op === KEEP) {
      close();
      line++;
      continue;
    }
    if (!deleted && !inserted) first = line;
    if (op === INSERT) {
      inserted++;
      line++;
    } else {
      deleted++;
    }
  }
  close();
  return changes;
}
