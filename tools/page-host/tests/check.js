// What the page host's own test pages share: checks that write "ok LABEL" or
// "FAIL LABEL: got ..., expected ..." (so the expected console names every check and a failure
// shows what differed), and the plug-in with the sample library loaded. Plain ES5.
var check = (function () {
  "use strict";

  function text(value) {
    if (typeof value === "string") return JSON.stringify(value);
    if (value === undefined) return "undefined";
    if (value === null) return "null";
    if (typeof value === "number" && value === 0 && 1 / value < 0) return "-0";
    if (typeof value === "object" && typeof value.length === "number") {
      var items = [];
      for (var i = 0; i < value.length; ++i) items.push(text(value[i]));
      return "[" + items.join(", ") + "]";
    }
    return typeof value + " " + String(value);
  }

  function same(label, actual, expected) {
    var equal = actual === expected && (actual !== 0 || 1 / actual === 1 / expected);
    if (equal || (actual !== actual && expected !== expected)) {
      console.log("ok " + label);
    } else {
      console.log("FAIL " + label + ": got " + text(actual) + ", expected " + text(expected));
    }
  }

  // Arrays and array-like objects, element by element.
  function sameList(label, actual, expected) {
    same(label, text(actual), text(expected));
  }

  // The action throws an Error whose message is the expected one.
  function throws(label, action, message) {
    var got;
    try {
      action();
      got = "no exception";
    } catch (e) {
      got = (e instanceof Error ? "Error: " : "not an Error: ") + (e && e.message);
    }
    same(label, got, "Error: " + message);
  }

  function plugin(id) { return document.getElementById(id || "plugin"); }

  // The sample library under "sample", announcements and requests going to `callbacks`.
  function loaded(callbacks, id) {
    var service = plugin(id);
    service.init(callbacks);
    service.loadAddIn("sample", "host tests");
    return service;
  }

  // Runs body once the page has loaded; "done" follows when it returns, or when body calls
  // the function it is given (for a body that answers "wait").
  function run(body) {
    window.addEventListener("load", function () {
      var finished = false;
      function finish() {
        if (!finished) {
          finished = true;
          console.log("done");
        }
      }
      var waits = false;
      try {
        waits = body(finish) === "wait";
      } catch (e) {
        console.log("FAIL the page threw: " + (e && e.message));
      }
      if (!waits) finish();
    }, false);
  }

  return { text: text, same: same, sameList: sameList, throws: throws, plugin: plugin,
           loaded: loaded, run: run };
})();
