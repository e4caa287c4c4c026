// Go to file's ranking as the page runs it, in node:   node goto_rank_check.mjs <cases json>
// Each case is { paths, recent, queries }: the queries are typed in turn into one index, as keystrokes
// are. Prints, per case, the ranked paths and the line of each query, as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { makeIndex, parseQuery, rank } = await import(path.join(here, "../../../app/apps/code_zov/static/views/goto_file/rank.mjs"));
const answers = [];
for (const { paths, recent, queries } of JSON.parse(process.argv[2])) {
  const index = makeIndex([...paths].sort());
  answers.push(queries.map((query) => {
    const { name, line } = parseQuery(query);
    return { ranked: rank(index, name, recent), line };
  }));
}
console.log(JSON.stringify(answers));
