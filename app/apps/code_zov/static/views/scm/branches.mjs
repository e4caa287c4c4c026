// Branches and remotes of the project's repository through the UI host's git requests: a picker of the
// local and remote branches that checks one out or creates one, and a new remote. `after(text)` is told
// what was done, `failed(text)` why it was not; both are sentences.
import * as dialog from "../../dialog.mjs";
import { explorer, ui } from "../../connection.mjs";
import { fuzzyMatch } from "../../fuzzy.mjs";
import { pick } from "../../quick_pick.mjs";
import { sentence } from "./common.mjs";

const CREATE = { create: true };

async function listRemotes() {
  const { remotes } = await explorer.request("explorer.git.remotes");
  return remotes || [];
}

// Local branches first, then the remote-tracking ones ("origin/main"), each as the listing names it.
async function branchItems() {
  const [listing, remotes] = await Promise.all([ui.request("ui.host.git.branches.list"), listRemotes()]);
  const prefixes = remotes.map((remote) => remote.name + "/");
  const isRemote = (name) => prefixes.some((prefix) => name.startsWith(prefix));
  const names = (listing.branches || []).filter((name) => typeof name === "string");
  const local = names.filter((name) => !isRemote(name));
  return {
    current: listing.current,
    local,
    items: [...local, ...names.filter(isRemote)].map((name) => ({
      label: name, value: name,
      detail: name === listing.current ? "current branch" : isRemote(name) ? "remote branch" : "",
    })),
  };
}

// `typed`: what the picker held, the name to start from; `local`: the local branches' names, each of
// which is said to be taken while it is typed.
// A refusal (a branch of that name made meanwhile, in a terminal say) is said in the question, which
// stays with the name as typed.
async function createBranch({ after }, typed, local) {
  const create = async (text) => {
    const name = text.trim();
    try {
      await ui.request("ui.host.git.branch.create", { name });
      return "";
    } catch (error) {
      // libgit2 says only that it could not write the reference.
      const exists = await branchItems().then((listing) => listing.local.includes(name), () => false);
      return exists ? `A branch named ${name} already exists.` : sentence(`Could not create ${name}`, error);
    }
  };
  const given = await dialog.prompt({ title: "Create Branch", label: "Branch name", value: typed, action: "Create",
                                      check: (text) => (!text.trim() ? "A branch needs a name."
                                        : local.includes(text.trim()) ? `A branch named ${text.trim()} already exists.` : ""),
                                      apply: create });
  if (given !== null) after(`Created and checked out ${given.trim()}.`);
}

async function checkout(name, { after, failed }) {
  try {
    await ui.request("ui.host.git.branch.checkout", { name });
    after(`Checked out ${name}.`);
  } catch (error) {
    failed(sentence(`Could not check out ${name}`, error));
  }
}

// The branch picker: typing filters, Enter checks out; the first row creates a branch, unless what is
// typed names a branch: that branch comes first, so Enter switches to it.
export async function pickBranch(outcome) {
  let listing;
  try {
    listing = await branchItems();
  } catch (error) {
    outcome.failed(sentence("The branches could not be listed", error));
    return;
  }
  pick({
    label: "Branch",
    placeholder: "Select a branch to check out",
    items: (query) => {
      const found = listing.items.map((item) => ({ ...item, match: fuzzyMatch(query, item.label) }))
        .filter((item) => item.match)
        .sort((a, b) => a.match.score - b.match.score)
        .map((item) => ({ ...item, indexes: item.match.indexes }));
      const create = { label: "Create new branch…", value: CREATE, detail: "" };
      const named = found.findIndex((item) => item.value === query.trim());
      if (named < 0) return [create, ...found];
      return [found[named], create, ...found.filter((item, index) => index !== named)];
    },
    onPick: (item, query) => (item.value === CREATE ? createBranch(outcome, query.trim(), listing.local)
      : checkout(item.value, outcome)),
  });
}

// A new remote: its name ("origin" offered while the repository has none), said to be taken as it is
// typed, then its URL.
export async function addRemote({ after, failed }) {
  let taken;
  try {
    taken = (await listRemotes()).map((remote) => remote.name);
  } catch (error) {
    failed(sentence("The remotes could not be listed", error));
    return;
  }
  const name = await dialog.prompt({ title: "Add Remote", label: "Remote name", value: taken.includes("origin") ? "" : "origin",
                                     action: "Next",
                                     check: (text) => (!text.trim() ? "A remote needs a name."
                                       : taken.includes(text.trim()) ? `A remote named ${text.trim()} already exists.` : "") });
  if (name === null) return;
  const url = await dialog.prompt({ title: "Add Remote", label: "Remote URL", action: "Add",
                                    check: (text) => (text.trim() ? "" : "A remote needs a URL.") });
  if (url === null) return;
  try {
    await ui.request("ui.host.git.remote.add", { name: name.trim(), url: url.trim() });
    after(`Added the remote ${name.trim()}.`);
  } catch (error) {
    failed(sentence(`Could not add the remote ${name.trim()}`, error));
  }
}
