// The page's world: every <embed type="application/npapi-Tolvex-39"> gets the service's
// methods, and the sites they hand out get theirs, as with the plug-in, each answering a
// Promise. The methods are there before the page's own scripts run (this script runs at
// document start), so a page tells that the extension is present by
// `typeof embed.loadAddIn === "function"`.
//
// Calls go to the bridge host as messages through the relay of the isolated world; the
// callback objects stay here, known to the host by number. What the host asks of them is
// asked here and answered, a Promise's value once it settles; later calls (events, the status
// line) are made in the order they arrive.
"use strict";
(() => {
  const TYPE = "application/npapi-tolvex-39";
  const TO_HOST = "tolvex>";
  const TO_PAGE = "tolvex<";
  const ENDED = "The add-in process ended";
  const INVALID = "Invalid arguments";
  // At most this many elements of an input array go with a call: no component has more
  // parameters than that.
  const MAX_INPUTS = 4096;

  // Taken now, before any page script can replace them.
  const post = window.postMessage.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const defineProperty = Object.defineProperty;

  function toHost(message) {
    post(TO_HOST + stringify(message), "*");
  }

  // ---- Values ----

  const UNDEFINED = { $: "undefined" };
  function encode(value) {
    switch (typeof value) {
      case "boolean":
      case "string":
        return value;
      case "number":
        if (value !== value) return { $: "NaN" };
        if (value === Infinity) return { $: "Infinity" };
        if (value === -Infinity) return { $: "-Infinity" };
        if (value === 0 && 1 / value < 0) return { $: "-0" };
        return value;
      case "object":
        return value === null ? null : UNDEFINED;
      default:
        return UNDEFINED;
    }
  }
  function decode(value) {
    if (value === null || typeof value !== "object") return value;
    switch (value.$) {
      case "NaN":
        return NaN;
      case "Infinity":
        return Infinity;
      case "-Infinity":
        return -Infinity;
      case "-0":
        return -0;
      default:
        return undefined;
    }
  }
  function isObject(value) {
    return (typeof value === "object" && value !== null) || typeof value === "function";
  }

  // ---- The connection: one host per page, a fresh one after it ended ----

  const callbacks = [];
  function callbackNumber(object) {
    let number = callbacks.indexOf(object);
    if (number < 0) {
      callbacks.push(object);
      number = callbacks.length - 1;
    }
    return number;
  }

  let state = "closed"; // "open" once a host serves this page, "ended" after it went
  let generation = 0;
  let nextId = 1;
  const pending = new Map();

  function open() {
    generation += 1;
    state = "open";
    toHost({ open: true });
  }

  function failure(message) {
    return new Error(message);
  }

  function call(message, output) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      message.id = id;
      pending.set(id, { resolve, reject, output });
      toHost(message);
    });
  }

  function ended() {
    state = "ended";
    const calls = Array.from(pending.values());
    pending.clear();
    for (const entry of calls) entry.reject(failure(ENDED));
  }

  function answered(message) {
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    // The output parameters are written before the call settles, also when it failed.
    if (Array.isArray(message.output) && isObject(entry.output)) {
      for (let i = 0; i < message.output.length; ++i) entry.output[i] = decode(message.output[i]);
    }
    if (typeof message.error === "string") {
      entry.reject(failure(message.error));
    } else if (typeof message.site === "number") {
      entry.resolve(message);
    } else {
      entry.resolve(decode(message.value));
    }
  }

  async function ask(message) {
    let value;
    try {
      const callback = callbacks[message.cb];
      const fn = callback ? callback[message.fn] : undefined;
      if (typeof fn === "function") value = await fn.apply(callback, message.args.map(decode));
    } catch (e) {
      // A function that fails answers nothing, as with the plug-in.
      value = undefined;
    }
    toHost({ answer: message.ask, value: encode(value) });
  }

  function later(message) {
    // Looked up anew for every call: the page may replace or remove the function meanwhile.
    const callback = callbacks[message.cb];
    const fn = callback ? callback[message.post] : undefined;
    if (typeof fn !== "function") return;
    try {
      fn.apply(callback, message.args.map(decode));
    } catch (e) {
      // The next events still arrive; the page's error is reported as the browser reports it.
      setTimeout(() => {
        throw e;
      }, 0);
    }
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || typeof event.data !== "string") return;
    if (!event.data.startsWith(TO_PAGE)) return;
    const message = parse(event.data.slice(TO_PAGE.length));
    if (message.ended) {
      ended();
    } else if (typeof message.ask === "number") {
      ask(message);
    } else if (typeof message.post === "string") {
      later(message);
    } else if (typeof message.id === "number") {
      answered(message);
    }
  });

  // ---- Sites ----

  const sitesById = new Map();

  function makeSite(id, callback, siteGeneration) {
    function send(message, output) {
      if (state !== "open" || siteGeneration !== generation) return Promise.reject(failure(ENDED));
      message.site = id;
      return call(message, output);
    }
    function nameOf(name) {
      return typeof name === "string" ? name : undefined;
    }
    function callbackObject() {
      return callback >= 0 ? callbacks[callback] : undefined;
    }
    const site = {
      getPropertyValue(name) {
        return send({ op: "getPropertyValue", name: nameOf(name) });
      },
      setPropertyValue(name, value) {
        // The name alone: the value is the callback object's setPropertyValueParam.
        if (arguments.length < 2) {
          const object = callbackObject();
          value = object ? object.setPropertyValueParam : undefined;
        }
        return send({ op: "setPropertyValue", name: nameOf(name), value: encode(value) });
      },
      callExt(name, input, output) {
        if (arguments.length < 2) {
          const object = callbackObject();
          input = object ? object.callExtInputParams : undefined;
          output = object ? object.callExtOutputParams : undefined;
        }
        if (!isObject(output) || typeof name !== "string") return Promise.reject(failure(INVALID));
        let sent;
        if (input === undefined || input === null) {
          sent = { kind: "none" };
        } else if (isObject(input)) {
          const length = input.length;
          if (typeof length !== "number") return Promise.reject(failure(INVALID));
          const count = Math.max(0, Math.min(MAX_INPUTS, Math.floor(length) || 0));
          const items = [];
          for (let i = 0; i < count; ++i) items.push(encode(input[i]));
          sent = { kind: "array", length, items };
        } else {
          sent = { kind: "one", value: encode(input) };
        }
        return send({ op: "callExt", name, input: sent }, output);
      },
      done() {
        return send({ op: "done" });
      },
    };
    return site;
  }

  function siteFor(answer) {
    const key = generation + ":" + answer.site;
    let site = sitesById.get(key);
    if (!site) {
      site = makeSite(answer.site, answer.cb, generation);
      sitesById.set(key, site);
    }
    return site;
  }

  // ---- The service, one for each embed ----

  const services = new WeakMap();
  let nextService = 0;

  function makeService() {
    const number = nextService++;
    let joined = 0; // the generation of the host that knows this service; 0: none yet
    let callback = -1;
    let locale;

    function send(message) {
      message.svc = number;
      if (state === "closed" || (state === "ended" && joined === 0)) open();
      if (joined === 0) joined = generation;
      if (state === "ended" || joined !== generation) {
        if (message.op !== "loadAddIn") return Promise.reject(failure(ENDED));
        // A fresh host: it learns what the service was told before.
        if (state === "ended") open();
        joined = generation;
        if (callback >= 0) call({ op: "init", svc: number, callback }).catch(() => {});
        if (locale !== undefined) call({ op: "setLocale", svc: number, locale }).catch(() => {});
      }
      return call(message);
    }

    return {
      init(object) {
        if (arguments.length === 0 || object === undefined) object = window.jsCallBack;
        const given = isObject(object) ? callbackNumber(object) : null;
        return send({ op: "init", callback: given }).then((value) => {
          callback = given;
          return value;
        });
      },
      setLocale(name) {
        const given = typeof name === "string" ? name : undefined;
        return send({ op: "setLocale", locale: given }).then((value) => {
          locale = given;
          return value;
        });
      },
      loadAddIn(name, location) {
        return send({
          op: "loadAddIn",
          name: typeof name === "string" ? name : undefined,
          location: typeof location === "string" ? location : undefined,
        });
      },
      createInstance(name) {
        return send({ op: "createInstance", name: typeof name === "string" ? name : undefined }).then(siteFor);
      },
      releaseObject() {
        return send({ op: "releaseObject" });
      },
    };
  }

  function serviceOf(embed) {
    let service = services.get(embed);
    if (!service) {
      service = makeService();
      services.set(embed, service);
    }
    return service;
  }

  function isOurs(element) {
    const type = element.getAttribute("type");
    return typeof type === "string" && type.toLowerCase() === TYPE;
  }

  for (const method of ["init", "setLocale", "loadAddIn", "createInstance", "releaseObject"]) {
    defineProperty(HTMLEmbedElement.prototype, method, {
      configurable: true,
      get() {
        return isOurs(this) ? serviceOf(this)[method] : undefined;
      },
    });
  }
})();
