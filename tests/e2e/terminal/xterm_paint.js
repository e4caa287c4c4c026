// Paints bytes in @xterm/headless and prints the visible screen as a JSON list of lines, right-trimmed.
// Standard input: JSON {"cols", "rows", "chunks": [base64, ...]}, written in order.
const { Terminal } = require("@xterm/headless");

let input = "";
process.stdin.on("data", (chunk) => { input += chunk; });
process.stdin.on("end", () => {
  const { cols, rows, chunks } = JSON.parse(input);
  const term = new Terminal({ cols, rows, allowProposedApi: true, scrollback: 5000 });
  const bytes = Buffer.concat(chunks.map((chunk) => Buffer.from(chunk, "base64")));
  term.write(new Uint8Array(bytes), () => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let y = 0; y < rows; y++) lines.push(buffer.getLine(buffer.viewportY + y).translateToString(true));
    console.log(JSON.stringify(lines));
  });
});
