// Paints byte streams in the browser terminal's own emulator and prints what it shows, as JSON.
// stdin: {"columns", "lines", "parts": [base64 or {"columns", "lines"}, ...]}; the parts are written in
// order, a size resizing the terminal between them.
'use strict';
const { Terminal } = require('@xterm/headless');

function colour(cell, background) {
  const palette = background ? cell.isBgPalette() : cell.isFgPalette();
  const rgb = background ? cell.isBgRGB() : cell.isFgRGB();
  const value = background ? cell.getBgColor() : cell.getFgColor();
  if (rgb) return value.toString(16).padStart(6, '0');
  if (!palette) return 'default';
  if (value < 16) return 'p' + value;
  // The 256-colour palette beyond the first sixteen is fixed: a 6x6x6 cube and a grey ramp.
  let r, g, b;
  if (value < 232) {
    const levels = [0, 95, 135, 175, 215, 255];
    const n = value - 16;
    [r, g, b] = [levels[Math.floor(n / 36)], levels[Math.floor(n / 6) % 6], levels[n % 6]];
  } else {
    r = g = b = 8 + 10 * (value - 232);
  }
  return [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
}

function row(line, columns) {
  const cells = [];
  const cell = line.getCell(0);
  for (let x = 0; x < columns; x++) {
    line.getCell(x, cell);
    if (cell.getWidth() === 0) continue;
    const style = [colour(cell, false), colour(cell, true), !!cell.isBold(), !!cell.isItalic(),
      !!cell.isUnderline(), !!cell.isStrikethrough(), !!cell.isInverse(), !!cell.isBlink()];
    cells.push([cell.getChars() || ' ', style]);
  }
  return cells;
}

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const request = JSON.parse(input);
  const term = new Terminal({ cols: request.columns, rows: request.lines, scrollback: 5000,
    allowProposedApi: true });
  const parts = request.parts.map((part) => (typeof part === 'string' ? Buffer.from(part, 'base64') : part));
  const next = (i) => {
    if (i < parts.length && !Buffer.isBuffer(parts[i])) {
      term.resize(parts[i].columns, parts[i].lines);
      next(i + 1);
      return;
    }
    if (i < parts.length) {
      term.write(new Uint8Array(parts[i]), () => next(i + 1));
      return;
    }
    const buffer = term.buffer.active;
    const rows = [];
    for (let y = 0; y < buffer.length; y++) rows.push(row(buffer.getLine(y), term.cols));
    process.stdout.write(JSON.stringify({
      history: rows.slice(0, buffer.baseY),
      rows: rows.slice(buffer.baseY, buffer.baseY + term.rows),
      cursor: [buffer.cursorX, buffer.cursorY],
      alternate: buffer.type === 'alternate',
    }));
  };
  next(0);
});
