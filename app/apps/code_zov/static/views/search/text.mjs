// What the search view needs of texts: the service counts offsets in UTF-8 bytes, the page in UTF-16
// code units; and the globs a person types, as the service matches them.

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The UTF-16 index in `text` of the byte offset `byte` of its UTF-8 form.
export function indexOfByte(text, byte) {
  if (!/[^\x00-\x7f]/.test(text)) return Math.min(byte, text.length);
  return decoder.decode(encoder.encode(text).subarray(0, byte)).length;
}

export function byteLength(text) {
  return encoder.encode(text).length;
}

// A line's parts around its marked ranges (byte offsets): [{ text, marked }].
export function markedParts(text, ranges) {
  const parts = [];
  let at = 0;
  for (const range of [...ranges].sort((a, b) => a.start - b.start)) {
    const start = indexOfByte(text, range.start);
    const end = indexOfByte(text, range.end);
    if (start < at || end < start) continue;
    if (start > at) parts.push({ text: text.slice(at, start), marked: false });
    parts.push({ text: text.slice(start, end), marked: true });
    at = end;
  }
  if (at < text.length) parts.push({ text: text.slice(at), marked: false });
  return parts;
}

// "*.py, src/" as service globs. An entry names a file or folder anywhere below the project (as
// "**/x" and everything under it, "**/x/**"); "./x" or "/x" names it at the project's top only.
export function globsOf(text) {
  const globs = [];
  for (let entry of text.split(",").map((part) => part.trim()).filter(Boolean)) {
    let anchored = false;
    if (entry.startsWith("./") || entry.startsWith("/")) {
      entry = entry.replace(/^\.?\/+/, "");
      anchored = true;
    }
    entry = entry.replace(/\/+$/, "");
    if (!entry) continue;
    const base = anchored || entry.startsWith("**/") ? entry : "**/" + entry;
    globs.push(base);
    if (!base.endsWith("/**")) globs.push(base + "/**");
  }
  return globs;
}

// A glob matching exactly the text `path`.
export function literalGlob(path) {
  return path.replace(/[\\*?[\]{}]/g, (ch) => "\\" + ch);
}
