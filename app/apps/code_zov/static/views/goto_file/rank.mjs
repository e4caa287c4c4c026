// The ranking of go to file, apart from the page so it can be measured alone: the project's paths
// filtered by a fuzzy match of what is typed, the recently opened ones first.
import { fuzzyScore } from "../../quick_pick.mjs";

// Rows shown: a screenful and more; each keystroke rebuilds them.
export const SHOWN = 50;

// paths: project-relative file paths, loaded once.
export function makeIndex(paths) {
  return { paths, lower: paths.map((path) => path.toLowerCase()),
           lastPart: Int32Array.from(paths, (path) => path.lastIndexOf("/") + 1), known: new Set(paths), last: null };
}

// "name.py:12" is name.py at line 12.
export function parseQuery(text) {
  const found = /^(.*?):(\d+)$/.exec(text.trim());
  const name = (found ? found[1] : text).replace(/\s+/g, "");
  return { name, line: found ? Number(found[2]) : 0 };
}

const byScore = (a, b) => a.score - b.score || (a.path < b.path ? -1 : 1);

// The best `limit` paths for `name`: recent ones (in their order) first, then by score. Typing on
// searches only what matched the text before.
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
  const { paths, lower, lastPart, last } = index;
  const pool = last && wanted.startsWith(last.wanted) ? last.found : null;
  const count = pool ? pool.length : paths.length;
  const found = [];
  let top = [];
  let worst = Infinity;
  for (let k = 0; k < count; k++) {
    const i = pool ? pool[k] : k;
    const fit = fuzzyScore(wanted, paths[i], lower[i], null, lastPart[i]);
    if (fit < 0) continue;
    found.push(i);
    const recency = recentRank.get(paths[i]);
    // Recent files sort before every other, among themselves by recency.
    const score = recency === undefined ? fit : recency - 1e9;
    if (top.length >= limit && score >= worst) continue;
    top.push({ path: paths[i], score });
    if (top.length > limit * 2) {
      top.sort(byScore);
      top.length = limit;
      worst = top[limit - 1].score;
    }
  }
  index.last = { wanted, found };
  return top.sort(byScore).slice(0, limit).map((item) => item.path);
}
