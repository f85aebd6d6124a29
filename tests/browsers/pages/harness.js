// What every browser page uses: checks that collect failures, a log, and the verdict posted
// to the runner's frame (the page's parent) once the page's test function settled.
"use strict";
const harness = (() => {
  const failures = [];
  const lines = [];
  let checks = 0;

  function show(value) {
    if (typeof value === "string") return JSON.stringify(value);
    if (value === undefined) return "undefined";
    if (Array.isArray(value)) return "[" + value.map(show).join(", ") + "]";
    if (value !== null && typeof value === "object") return JSON.stringify(value);
    if (Object.is(value, -0)) return "-0";
    return String(value);
  }
  function log(line) {
    lines.push(line);
    console.log(line);
  }
  function check(condition, what) {
    ++checks;
    if (!condition) failures.push(what);
  }
  function equal(actual, expected, what) {
    ++checks;
    const same = Object.is(actual, expected) || show(actual) === show(expected);
    if (!same) failures.push(what + ": " + show(actual) + " where " + show(expected) + " was expected");
  }
  // The promise rejects with exactly this message.
  async function rejects(promise, message, what) {
    ++checks;
    try {
      const value = await promise;
      failures.push(what + ": answered " + show(value) + " where it should fail with " + show(message));
    } catch (e) {
      const got = e && e.message !== undefined ? e.message : String(e);
      if (got !== message) failures.push(what + ": failed with " + show(got) + " where " + show(message) + " was expected");
    }
  }
  // Waits until the condition holds, for at most `limit` ms; generous limits only.
  async function until(condition, limit, what) {
    const end = Date.now() + limit;
    while (!condition()) {
      if (Date.now() > end) {
        ++checks;
        failures.push("waited in vain: " + what);
        return false;
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return true;
  }
  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }
  function verdict() {
    // A page that checked nothing has shown nothing.
    if (checks === 0) failures.push("the page checked nothing");
    return { ok: failures.length === 0, failures, log: lines };
  }
  function run(test) {
    window.addEventListener("load", async () => {
      try {
        await test();
      } catch (e) {
        failures.push("the page failed: " + (e && e.stack ? e.stack : String(e)));
      }
      parent.postMessage({ tolvexTest: verdict() }, "*");
    });
  }
  return { show, log, check, equal, rejects, until, sleep, run };
})();
