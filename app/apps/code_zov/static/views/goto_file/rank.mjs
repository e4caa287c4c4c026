// The ranking of go to file, apart from the page so it can be measured alone: the project's paths
// filtered by a fuzzy match of what is typed, the recently opened ones first.
import { fuzzyScore } from "../../quick_pick.mjs";

export const SHOWN = 200;

// paths: project-relative file paths, loaded once.
export function makeIndex(paths) {
  return { paths, lower: paths.map((path) => path.toLowerCase()), known: new Set(paths), last: null };
}

// "name.py:12" is name.py at line 12.
export function parseQuery(text) {
  const found = /^(.*?):(\d+)$/.exec(text.trim());
  const name = (found ? found[1] : text).replace(/\s+/g, "");
  return { name, line: found ? Number(found[2]) : 0 };
}

// Indexes of the paths matching `wanted` (lower case). Typing on narrows the previous answer.
function candidates(index, wanted) {
  const last = index.last;
  const pool = last && wanted.startsWith(last.wanted) ? last.found : null;
  const found = [];
  const { lower } = index;
  const test = (i) => {
    let from = 0;
    const text = lower[i];
    for (let k = 0; k < wanted.length; k++) {
      from = text.indexOf(wanted[k], from) + 1;
      if (from === 0) return;
    }
    found.push(i);
  };
  if (pool) for (const i of pool) test(i);
  else for (let i = 0; i < lower.length; i++) test(i);
  index.last = { wanted, found };
  return found;
}

// The best `limit` paths for `name`: recent ones (in their order) first, then by score.
export function rank(index, name, recent = [], limit = SHOWN) {
  const recentRank = new Map(recent.map((path, i) => [path, i]));
  if (!name) {
    const first = recent.filter((path) => index.known.has(path));
    const rest = [];
    for (let i = 0; i < index.paths.length && first.length + rest.length < limit; i++) {
      if (!recentRank.has(index.paths[i])) rest.push(index.paths[i]);
    }
    return [...first, ...rest].slice(0, limit);
  }
  const wanted = name.toLowerCase();
  const top = [];
  let worst = Infinity;
  for (const i of candidates(index, wanted)) {
    const path = index.paths[i];
    const recency = recentRank.get(path);
    // Recent files sort before every other, among themselves by recency.
    const score = recency !== undefined ? recency - 1e9 : fuzzyScore(wanted, path, index.lower[i]);
    if (score < 0 && recency === undefined) continue;
    if (top.length >= limit && score >= worst) continue;
    top.push({ path, score });
    if (top.length > limit * 2) {
      top.sort((a, b) => a.score - b.score || (a.path < b.path ? -1 : 1));
      top.length = limit;
      worst = top[limit - 1].score;
    }
  }
  top.sort((a, b) => a.score - b.score || (a.path < b.path ? -1 : 1));
  return top.slice(0, limit).map((item) => item.path);
}
