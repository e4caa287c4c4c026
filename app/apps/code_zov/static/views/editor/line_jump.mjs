// Go to Line in the file in front, and a file opened at a line (Go to File's "name:N"): the jump is
// asked of the worker ("editor.jumpToLine"), which keeps the line as the file's place and sends the
// jump to every connection of this window ("editor.file.jumpToLine"), which the editor follows. When
// the worker cannot be asked, the jump is made here.
import { editor as channel } from "../../connection.mjs";
import { pick } from "../../quick_pick.mjs";

// "12", "12:5" or "12,5": a line, then a column.
const PLACE = /^\s*(\d+)\s*(?:[:,]\s*(\d+)\s*)?$/;

// { line, column } typed, or null; a column not typed is 1.
function placeTyped(text) {
  const found = PLACE.exec(text);
  if (!found || Number(found[1]) < 1) return null;
  return { line: Number(found[1]), column: Math.max(Number(found[2] || 1), 1) };
}

// How long a jump asked of the worker may take to come back before the keys after it go on.
const FOLLOW_WAIT_MS = 5000;

// `go(path, { line, column })` makes the jump in this window; the editor says `followed(path)` once
// it has made one the worker sent. A jump settles once the cursor is there, so that the keys pressed
// after it (commands.holdKeys) go to the line asked.
export function lineJumps({ go }) {
  const following = new Map();
  async function jump(path, line, column = 1) {
    if (!channel.connected) {
      await go(path, { line, column });
      return;
    }
    let timer;
    const followed = new Promise((resolve) => {
      following.set(path, resolve);
      timer = setTimeout(resolve, FOLLOW_WAIT_MS);
    });
    try {
      await channel.request("editor.jumpToLine", { path, line, column });
      await followed;
    } catch (error) {
      console.warn("the jump was made without the worker:", error);
      await go(path, { line, column });
    } finally {
      clearTimeout(timer);
      if (following.get(path)) following.delete(path);
    }
  }

  function followed(path) {
    const resolve = following.get(path);
    following.delete(path);
    if (resolve) resolve();
  }

  // The line to go to in `file` ({ path, lineCount, line, column }, the last two the cursor's).
  function ask(file) {
    pick({
      label: "Go to Line",
      placeholder: `Line number from 1 to ${file.lineCount} (add :N for a column)`,
      items: (query) => {
        const place = placeTyped(query);
        if (!place) {
          return [{ label: `Type a line number from 1 to ${file.lineCount}`,
                    detail: `the cursor is on line ${file.line}, column ${file.column}`, value: null }];
        }
        const line = Math.min(place.line, file.lineCount);
        return [{ label: place.column > 1 ? `Go to line ${line}, column ${place.column}` : `Go to line ${line}`,
                  value: { line, column: place.column } }];
      },
      onPick: (item) => item.value && jump(file.path, item.value.line, item.value.column),
    });
  }

  return { jump, ask, followed };
}
