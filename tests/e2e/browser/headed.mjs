// A headed chromium on a virtual screen of its own (Xvfb), and keys pressed on it through the X server
// (xdotool) as a person's keyboard presses them: the browser sees them before the page, so the keys it
// keeps for itself (Ctrl+W, Ctrl+Tab, ...) never reach the page, as in a person's window. Keys that
// playwright presses go to the page directly, past the browser.
import { execFileSync, spawn } from "node:child_process";
import { CHROMIUM } from "./chromium.mjs";

// Starts Xvfb on the first free display; answers { display, stop() }.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                     { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((resolve, reject) => {
    let told = "";
    xvfb.stdio[3].on("data", (chunk) => {
      told += chunk;
      if (told.includes("\n")) resolve(":" + told.trim());
    });
    xvfb.on("error", reject);
    xvfb.on("exit", (code) => reject(new Error("Xvfb ended with status " + code)));
  });
  return { display, stop: () => xvfb.kill() };
}

// The launch options of a headed chromium on `display`.
export function headedOn(display) {
  return { headless: false, args: CHROMIUM.args.filter((arg) => arg !== "--headless"), env: { ...process.env, DISPLAY: display } };
}

// Presses `keys` (xdotool's names: "ctrl+alt+Next", "alt+w", "a") one after the other in the browser's
// window, which takes the X keyboard first.
export function pressKeys(display, ...keys) {
  execFileSync("xdotool", ["search", "--onlyvisible", "--class", "chromium", "windowfocus", "--sync",
                           "key", "--clearmodifiers", ...keys], { env: { ...process.env, DISPLAY: display }, timeout: 30_000 });
}
