// A count in words, in the singular when there is one: "1 match", "3 matches", "20,000 files".

// One formatter for every count (toLocaleString makes one at each call: thousands of rows would spend
// their time there), made at the first count past 999, as making it costs the page's start some 20 ms
// and a smaller whole number has no separator to place.
let numbers = null;

function digits(count) {
  if (Number.isInteger(count) && Math.abs(count) < 1000) return String(count);
  numbers ||= new Intl.NumberFormat("en");
  return numbers.format(count);
}

export function plural(count, one, many = one + "s") {
  return `${digits(count)} ${count === 1 ? one : many}`;
}
