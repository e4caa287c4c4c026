// The ranking of go to file, apart from the page so it can be measured alone: the project's paths
// filtered by a fuzzy match of what is typed; the path typed exactly first, then files of exactly the
// name typed, then the recently opened ones.
import { fuzzyScore } from "../../fuzzy.mjs";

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

// How far apart the ranks of `rankOf` are kept: more than any fuzzy score, and room for a recency below.
const RANK_STEP = 1e13;
const NOT_RECENT = 1e12;

// 0: the path typed, in its case; 1: in another case; 2 and 3: a file of the name typed, the same way;
// 4: any other match.
function rankOf(name, wanted, path, lower, nameStart) {
  if (lower.length === wanted.length) return lower === wanted ? (path === name ? 0 : 1) : 4;
  if (lower.length - nameStart !== wanted.length || !lower.endsWith(wanted)) return 4;
  return path.endsWith(name) ? 2 : 3;
}

// The best `limit` paths for `name`: the exact path, then exact names, then the rest; within each,
// recent ones (in their order) first, then by score. Typing on searches only what matched the text before.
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
    const score = rankOf(name, wanted, paths[i], lower[i], lastPart[i]) * RANK_STEP +
                  (recency === undefined ? NOT_RECENT + fit : recency);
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
