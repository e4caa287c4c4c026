// The apps extension: opens an installed app in its shell page.
export function openApp(id) {
  location.assign("/app/" + encodeURIComponent(id));
}
