// Where the cursor was: the places an open left behind, for Back and Forward (Alt+Left, Alt+Right), and
// the files whose tabs were closed last, for Reopen Closed Editor. A place is { path, line, column }.
const PLACES_LIMIT = 50;
const CLOSED_LIMIT = 20;

// One line of a file is one place: a move within the line is no jump.
const samePlace = (a, b) => Boolean(a && b) && a.path === b.path && a.line === b.line;

export function placeHistory(limit = PLACES_LIMIT) {
  const behind = [];
  const ahead = [];
  // The last place of `from` that is not `here`, with `here` put on `to` to come back to.
  const step = (from, to, here) => {
    let place = from.pop();
    while (place && samePlace(place, here)) place = from.pop();
    if (!place) return null;
    if (here && !samePlace(to.at(-1), here)) to.push(here);
    return place;
  };
  return {
    // The cursor jumps away from `place`: Back returns to it, and what lay ahead is forgotten.
    left(place) {
      if (!place) return;
      if (!samePlace(behind.at(-1), place)) behind.push(place);
      if (behind.length > limit) behind.shift();
      ahead.length = 0;
    },
    back: (here) => step(behind, ahead, here),
    forward: (here) => step(ahead, behind, here),
  };
}

export function closedFiles(limit = CLOSED_LIMIT) {
  const closed = [];
  return {
    add(place) {
      const earlier = closed.findIndex((other) => other.path === place.path);
      if (earlier >= 0) closed.splice(earlier, 1);
      closed.push(place);
      if (closed.length > limit) closed.shift();
    },
    // The file closed last that has no tab now (`isOpen(path)`), or null.
    reopen(isOpen) {
      for (let place = closed.pop(); place; place = closed.pop()) if (!isOpen(place.path)) return place;
      return null;
    },
  };
}
