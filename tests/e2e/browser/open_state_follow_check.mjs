// What the editor's open-state follower (app/apps/code_zov/static/views/editor/open_state_follow.mjs)
// makes of a sequence of open states, closes and opens, in node:   node open_state_follow_check.mjs <cases json>
// Each case is a list of steps, run in turn on one follower:
//   {"take": {"revision", "paths", "reason"?, "closedPath"?, "project"?}}  answers what the state asks
//   {"close": path, "answer": revision | null | "fails"}                    a close the worker answers so
//   {"race": path}    an open of the file still on its way, its close, and an open again: answers the
//                     order in which the worker was asked them
// Prints, per case, the answers of its "take" and "race" steps, as one JSON line.
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { openStateFollower } = await import(path.join(here, "../../../app/apps/code_zov/static/views/editor/open_state_follow.mjs"));

function state({ revision, paths, reason = "file_open", closedPath, project = "/p" }) {
  return { projectPath: project, revision, reason, closedPath, recents: paths.map((at) => ({ path: at, exists: true })) };
}

// A request the test answers when it likes.
function pending() {
  let answer;
  const promise = new Promise((resolve) => { answer = resolve; });
  return { promise, answer };
}

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

const answers = [];
for (const steps of JSON.parse(process.argv[2])) {
  const follower = openStateFollower();
  const seen = [];
  for (const step of steps) {
    if (step.take) {
      seen.push(follower.take(state(step.take)));
    } else if ("close" in step) {
      await follower.close(step.close, async () => {
        if (step.answer === "fails") throw new Error("disconnected");
        return step.answer === null ? null : { openState: state({ revision: step.answer, paths: [] }) };
      });
    } else if (step.race) {
      const asked = [];
      const firstOpen = pending();
      const opening = follower.open(step.race, () => { asked.push("open"); return firstOpen.promise; });
      await turn();
      const closeAnswer = pending();
      const closing = follower.close(step.race, () => { asked.push("close"); return closeAnswer.promise; });
      const reopening = follower.open(step.race, () => { asked.push("open again"); return Promise.resolve({}); });
      await turn();
      const before = [...asked];
      firstOpen.answer({});
      await opening;
      await turn();
      const afterOpen = [...asked];
      closeAnswer.answer({ openState: state({ revision: 5, paths: [] }) });
      await closing;
      await reopening;
      seen.push({ before, afterOpen, after: asked });
    }
  }
  answers.push(seen);
}
console.log(JSON.stringify(answers));
