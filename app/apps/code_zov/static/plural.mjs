// A count in words, in the singular when there is one: "1 match", "3 matches", "20,000 files".

// One formatter for every count (toLocaleString makes one at each call: thousands of rows would spend
// their time there), made at the first count shown, as making it costs the page's start some 20 ms.
let numbers = null;

export function plural(count, one, many = one + "s") {
  numbers ||= new Intl.NumberFormat("en");
  return `${numbers.format(count)} ${count === 1 ? one : many}`;
}
