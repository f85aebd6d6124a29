// What every page test shares: one console line per observation, values written so that their
// kind shows, script calls whose exceptions come back as their messages, and a page callback
// object that writes out every request of the components. Plain ES5.
var pageTest = (function () {
  "use strict";

  function text(value) {
    if (typeof value === "string") return JSON.stringify(value);
    if (value === undefined) return "undefined";
    if (value === null) return "null";
    if (typeof value === "object" || typeof value === "function") {
      if (typeof value.length === "number") {
        var items = [];
        for (var i = 0; i < value.length; ++i) items.push(text(value[i]));
        return "[" + items.join(", ") + "]";
      }
      return "object";
    }
    return typeof value + " " + String(value);
  }

  function log(line) { console.log(line); }

  // "label -> returned VALUE" or "label -> threw MESSAGE"; answers the value.
  function call(label, action) {
    try {
      var value = action();
      log(label + " -> returned " + text(value));
      return value;
    } catch (e) {
      log(label + " -> threw " + text(e && e.message !== undefined ? e.message : String(e)));
      return undefined;
    }
  }

  // A page callback object that writes out each request as "page: NAME(ARGS)" (with its tag
  // when given); answers come from `answers` (a function per request name) or are undefined.
  function callbacks(answers, tag) {
    answers = answers || {};
    var who = tag ? "page " + tag : "page";
    var names = ["registerClassName", "addError", "readValue", "writeValue",
                 "registerProfileAs", "externalEvent", "setStatusLine", "resetStatusLine",
                 "queryBox", "messageBox", "getUserAgent", "getVersion"];
    var object = {};
    names.forEach(function (name) {
      object[name] = function () {
        var args = [];
        for (var i = 0; i < arguments.length; ++i) args.push(text(arguments[i]));
        log("  " + who + ": " + name + "(" + args.join(", ") + ")");
        return answers[name] ? answers[name].apply(null, arguments) : undefined;
      };
    });
    return object;
  }

  function plugin() { return document.getElementById("plugin"); }

  // The plug-in with the sample library loaded under "sample" and the callback object given.
  function loaded(callbackObject) {
    var service = plugin();
    service.init(callbackObject);
    service.loadAddIn("sample", "tests");
    return service;
  }

  // Runs body once the page has loaded; "done" follows when it returns, or when it calls the
  // finish function it is given (for a body that waits for events).
  function run(body) {
    window.addEventListener("load", function () {
      var finished = false;
      function finish() {
        if (finished) return;
        finished = true;
        log("done");
      }
      var waits = false;
      try {
        waits = body(finish) === "wait";
      } catch (e) {
        log("page error: " + (e && e.message));
      }
      if (!waits) finish();
    }, false);
  }

  // Calls check every 10 ms until it answers true or the time runs out, then then().
  function waitFor(check, milliseconds, then) {
    var until = Date.now() + milliseconds;
    (function poll() {
      if (check() || Date.now() > until) {
        then();
      } else {
        setTimeout(poll, 10);
      }
    })();
  }

  return { text: text, log: log, call: call, callbacks: callbacks, plugin: plugin,
           loaded: loaded, run: run, waitFor: waitFor };
})();
