// The page's script environment, built before the page's own scripts run: the window (the
// global object), a document with the DOM subset that pages without a layout engine use,
// console, timers, events and the plug-in objects as script objects. Whatever needs the browser
// goes through `host`, whose functions the page host implements; `NODE` is a key no script can
// name, under which each node keeps its record.
//
// Answers the functions through which the page host builds the document and fires its events.
(function (host, global, NODE) {
  "use strict";

  var slice = Array.prototype.slice;

  // ---- Records ----
  // Every node has a record: its kind, its name, attributes, children, parent and the object
  // the page sees ("face"). An embed's face is a proxy that lets the plug-in's scriptable
  // object answer what the element itself does not know.

  var ELEMENT = 1, TEXT = 3, COMMENT = 8, DOCUMENT = 9, FRAGMENT = 11;
  var embeds = [];  // records of every embed element ever made, to find them by their face

  function record(face) {
    if (face === null || typeof face !== "object" && typeof face !== "function") return null;
    var found = face[NODE];
    if (found) return found;
    for (var i = 0; i < embeds.length; ++i) {
      if (embeds[i].face === face) return embeds[i];
    }
    return null;
  }

  function requireNode(face) {
    var r = record(face);
    if (!r) throw new TypeError("Argument is not a node");
    return r;
  }

  function makeRecord(kind, name, proto) {
    var object = Object.create(proto);
    var r = { kind: kind, name: name, attributes: [], children: [], parent: null, data: "",
              listeners: {}, face: object, object: object, style: null, plugin: null };
    Object.defineProperty(object, NODE, { value: r });
    return r;
  }

  function isPluginElement(r) {
    return r.kind === ELEMENT && (r.name === "embed" || r.name === "object");
  }

  function createElementRecord(name) {
    var r = makeRecord(ELEMENT, name, ElementProto);
    if (isPluginElement(r)) {
      r.plugin = { handle: -1, live: false, scriptable: undefined };
      r.face = embedFace(r);
      embeds.push(r);
    }
    return r;
  }

  // ---- Attributes ----

  function getAttribute(r, name) {
    name = String(name).toLowerCase();
    for (var i = 0; i < r.attributes.length; ++i) {
      if (r.attributes[i][0] === name) return r.attributes[i][1];
    }
    return null;
  }

  function setAttribute(r, name, value) {
    name = String(name).toLowerCase();
    value = String(value);
    for (var i = 0; i < r.attributes.length; ++i) {
      if (r.attributes[i][0] === name) {
        r.attributes[i][1] = value;
        return;
      }
    }
    r.attributes.push([name, value]);
  }

  function removeAttribute(r, name) {
    name = String(name).toLowerCase();
    for (var i = 0; i < r.attributes.length; ++i) {
      if (r.attributes[i][0] === name) {
        r.attributes.splice(i, 1);
        return;
      }
    }
  }

  // ---- The tree ----

  function inDocument(r) {
    while (r.parent) r = r.parent;
    return r === documentRecord;
  }

  function walk(r, visit) {
    if (visit(r) === false) return false;
    for (var i = 0; i < r.children.length; ++i) {
      if (walk(r.children[i], visit) === false) return false;
    }
    return true;
  }

  // A plug-in element that enters the document gets an instance, as a browser makes one for
  // each embed it lays out. One that leaves it loses its instance once the script that removed
  // it has returned (the page host then calls pluginEnded); until then the old instance still
  // answers, and an element put back gets a new one.
  function attached(r) {
    walk(r, function (n) {
      if (n.plugin && !n.plugin.live) {
        var type = getAttribute(n, "type");
        if (type !== null) {
          n.plugin.handle = host.embedNew(type, n.attributes.map(function (a) { return a.slice(); }));
          n.plugin.live = n.plugin.handle >= 0;
          n.plugin.scriptable = undefined;
        }
      }
    });
  }

  // Marked gone before the host hears of it: removed by a page function the plug-in called,
  // the instance ends inside embedRemove, and pluginEnded then lets go of it at once.
  function detached(r) {
    walk(r, function (n) {
      if (n.plugin && n.plugin.live) {
        n.plugin.live = false;
        host.embedRemove(n.plugin.handle);
      }
    });
  }

  function pluginEnded(handle) {
    for (var i = 0; i < embeds.length; ++i) {
      var p = embeds[i].plugin;
      if (p.handle === handle && !p.live) {
        p.handle = -1;
        p.scriptable = undefined;
      }
    }
  }

  function contains(ancestor, r) {
    for (; r; r = r.parent) {
      if (r === ancestor) return true;
    }
    return false;
  }

  function detach(child) {
    var parent = child.parent;
    if (!parent) return;
    var wasIn = inDocument(parent);
    parent.children.splice(parent.children.indexOf(child), 1);
    child.parent = null;
    if (wasIn) detached(child);
  }

  function insert(parent, child, before) {
    if (parent.kind !== ELEMENT && parent.kind !== DOCUMENT && parent.kind !== FRAGMENT) {
      throw new TypeError("This node type does not support this method");
    }
    if (contains(child, parent)) throw new Error("The new child element contains the parent");
    if (child.kind === FRAGMENT) {
      var moved = child.children.slice();
      for (var i = 0; i < moved.length; ++i) insert(parent, moved[i], before);
      return;
    }
    detach(child);
    var at = before ? parent.children.indexOf(before) : -1;
    if (before && at < 0) throw new Error("The node before which the new node is to be inserted is not a child of this node");
    if (at < 0) parent.children.push(child); else parent.children.splice(at, 0, child);
    child.parent = parent;
    if (inDocument(parent)) attached(child);
  }

  function faceOf(r) { return r ? r.face : null; }

  function textOf(r) {
    if (r.kind === TEXT || r.kind === COMMENT) return r.data;
    var parts = [];
    walk(r, function (n) { if (n.kind === TEXT) parts.push(n.data); });
    return parts.join("");
  }

  function replaceChildren(r, children) {
    var old = r.children.slice();
    for (var i = 0; i < old.length; ++i) detach(old[i]);
    for (var j = 0; j < children.length; ++j) insert(r, children[j], null);
  }

  function elementsWhere(root, test) {
    var found = [];
    for (var i = 0; i < root.children.length; ++i) {
      walk(root.children[i], function (n) {
        if (n.kind === ELEMENT && test(n)) found.push(n.face);
      });
    }
    return found;
  }

  function byTag(name) {
    name = String(name).toLowerCase();
    return function (n) { return name === "*" || n.name === name; };
  }

  function hasClass(n, name) {
    var classes = (getAttribute(n, "class") || "").split(/\s+/);
    return classes.indexOf(name) >= 0;
  }

  // Selectors: a tag name, "#id", ".class", "tag.class", "*", and lists of these with commas.
  function selectorTest(selector) {
    var tests = String(selector).split(",").map(function (part) {
      var m = /^\s*([a-zA-Z][\w-]*|\*)?(?:#([\w-]+))?((?:\.[\w-]+)*)\s*$/.exec(part);
      if (!m) throw new SyntaxError("'" + selector + "' is not a valid selector");
      var tag = m[1] ? m[1].toLowerCase() : "*";
      var id = m[2];
      var classes = m[3] ? m[3].split(".").slice(1) : [];
      return function (n) {
        if (tag !== "*" && n.name !== tag) return false;
        if (id !== undefined && getAttribute(n, "id") !== id) return false;
        for (var i = 0; i < classes.length; ++i) if (!hasClass(n, classes[i])) return false;
        return true;
      };
    });
    return function (n) {
      for (var i = 0; i < tests.length; ++i) if (tests[i](n)) return true;
      return false;
    };
  }

  function serialize(r) {
    if (r.kind === TEXT) return escapeText(r.data);
    if (r.kind === COMMENT) return "<!--" + r.data + "-->";
    var inner = r.children.map(serialize).join("");
    if (r.kind !== ELEMENT) return inner;
    var attributes = r.attributes.map(function (a) {
      return " " + a[0] + "=\"" + escapeText(a[1]).replace(/"/g, "&quot;") + "\"";
    }).join("");
    var open = "<" + r.name + attributes + ">";
    if (VOID.indexOf(r.name) >= 0) return open;
    return open + inner + "</" + r.name + ">";
  }

  var VOID = ["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
              "param", "source", "track", "wbr"];

  function escapeText(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // Builds nodes from the page host's markup steps: [kind, name, attributes, text].
  function buildFragment(steps) {
    var root = makeRecord(FRAGMENT, "#document-fragment", FragmentProto);
    var cursor = root;
    for (var i = 0; i < steps.length; ++i) {
      var step = steps[i];
      if (step[0] === "open") {
        var r = createElementRecord(step[1]);
        for (var k = 0; k < step[2].length; ++k) setAttribute(r, step[2][k][0], step[2][k][1]);
        insert(cursor, r, null);
        cursor = r;
      } else if (step[0] === "close") {
        cursor = cursor.parent || root;
      } else if (step[0] === "text") {
        insert(cursor, textRecord(step[3]), null);
      } else if (step[0] === "comment") {
        insert(cursor, commentRecord(step[3]), null);
      }
    }
    return root;
  }

  function textRecord(data) {
    var r = makeRecord(TEXT, "#text", TextProto);
    r.data = String(data);
    return r;
  }

  function commentRecord(data) {
    var r = makeRecord(COMMENT, "#comment", CommentProto);
    r.data = String(data);
    return r;
  }

  // ---- Events ----

  function Event(type, init) {
    this.type = String(type);
    this.bubbles = !!(init && init.bubbles);
    this.cancelable = !!(init && init.cancelable);
    this.defaultPrevented = false;
    this.target = null;
    this.currentTarget = null;
    this.timeStamp = Date.now();
  }
  Event.prototype.preventDefault = function () { if (this.cancelable) this.defaultPrevented = true; };
  Event.prototype.stopPropagation = function () { this.propagationStopped = true; };
  Event.prototype.stopImmediatePropagation = function () {
    this.propagationStopped = true;
    this.immediateStopped = true;
  };

  // An exception in one listener does not keep the others from running; it is reported as
  // uncaught, as browsers report it.
  function dispatch(listeners, face, event) {
    event.currentTarget = face;
    var list = (listeners[event.type] || []).slice();
    var handler = face["on" + event.type];
    if (typeof handler === "function") list.push(handler);
    for (var i = 0; i < list.length && !event.immediateStopped; ++i) {
      try {
        list[i].call(face, event);
      } catch (e) {
        host.uncaught(e, "in a listener for \"" + event.type + "\"");
      }
    }
  }

  function fire(r, event) {
    event.target = r.face;
    var path = [];
    for (var n = r; n; n = n.parent) path.push(n);
    dispatch(r.listeners, r.face, event);
    if (!event.bubbles) return !event.defaultPrevented;
    for (var i = 1; i < path.length && !event.propagationStopped; ++i) {
      dispatch(path[i].listeners, path[i].face, event);
    }
    if (!event.propagationStopped && path[path.length - 1] === documentRecord) {
      dispatch(windowListeners, global, event);
    }
    return !event.defaultPrevented;
  }

  function addListener(listeners, type, listener) {
    if (typeof listener !== "function" && !(listener && typeof listener.handleEvent === "function")) {
      return;
    }
    var list = listeners[type] || (listeners[type] = []);
    if (list.indexOf(listener) < 0) list.push(listener);
  }

  function removeListener(listeners, type, listener) {
    var list = listeners[type];
    if (!list) return;
    var at = list.indexOf(listener);
    if (at >= 0) list.splice(at, 1);
  }

  // ---- Prototypes ----

  function accessors(proto, table) {
    Object.keys(table).forEach(function (name) {
      var d = table[name];
      Object.defineProperty(proto, name, {
        get: d.get, set: d.set || function () {}, enumerable: true, configurable: true
      });
    });
  }

  function methods(proto, table) {
    Object.keys(table).forEach(function (name) {
      Object.defineProperty(proto, name, {
        value: table[name], writable: true, enumerable: false, configurable: true
      });
    });
  }

  var NodeProto = {};
  accessors(NodeProto, {
    nodeType: { get: function () { return requireNode(this).kind; } },
    nodeName: { get: function () {
      var r = requireNode(this);
      return r.kind === ELEMENT ? r.name.toUpperCase() : r.name;
    } },
    nodeValue: {
      get: function () {
        var r = requireNode(this);
        return r.kind === TEXT || r.kind === COMMENT ? r.data : null;
      },
      set: function (v) {
        var r = requireNode(this);
        if (r.kind === TEXT || r.kind === COMMENT) r.data = v === null ? "" : String(v);
      }
    },
    parentNode: { get: function () { return faceOf(requireNode(this).parent); } },
    parentElement: { get: function () {
      var p = requireNode(this).parent;
      return p && p.kind === ELEMENT ? p.face : null;
    } },
    childNodes: { get: function () { return requireNode(this).children.map(faceOf); } },
    firstChild: { get: function () {
      var c = requireNode(this).children;
      return c.length ? c[0].face : null;
    } },
    lastChild: { get: function () {
      var c = requireNode(this).children;
      return c.length ? c[c.length - 1].face : null;
    } },
    nextSibling: { get: function () {
      var r = requireNode(this);
      if (!r.parent) return null;
      var c = r.parent.children;
      return faceOf(c[c.indexOf(r) + 1] || null);
    } },
    previousSibling: { get: function () {
      var r = requireNode(this);
      if (!r.parent) return null;
      var c = r.parent.children;
      return faceOf(c[c.indexOf(r) - 1] || null);
    } },
    ownerDocument: { get: function () {
      return requireNode(this) === documentRecord ? null : documentRecord.face;
    } },
    textContent: {
      get: function () {
        var r = requireNode(this);
        return r.kind === DOCUMENT ? null : textOf(r);
      },
      set: function (v) {
        var r = requireNode(this);
        if (r.kind === TEXT || r.kind === COMMENT) {
          r.data = String(v);
        } else if (r.kind !== DOCUMENT) {
          var text = v === null || v === undefined ? "" : String(v);
          replaceChildren(r, text ? [textRecord(text)] : []);
        }
      }
    }
  });
  methods(NodeProto, {
    appendChild: function (child) {
      insert(requireNode(this), requireNode(child), null);
      return child;
    },
    insertBefore: function (child, before) {
      insert(requireNode(this), requireNode(child), before ? requireNode(before) : null);
      return child;
    },
    removeChild: function (child) {
      var r = requireNode(this), c = requireNode(child);
      if (c.parent !== r) throw new Error("The node to be removed is not a child of this node");
      detach(c);
      return child;
    },
    replaceChild: function (child, old) {
      var r = requireNode(this), o = requireNode(old);
      if (o.parent !== r) throw new Error("The node to be replaced is not a child of this node");
      var c = requireNode(child);
      if (c !== o) {
        insert(r, c, o);
        detach(o);
      }
      return old;
    },
    hasChildNodes: function () { return requireNode(this).children.length > 0; },
    contains: function (other) {
      var o = record(other);
      return !!o && contains(requireNode(this), o);
    },
    cloneNode: function (deep) {
      return faceOf(clone(requireNode(this), !!deep));
    },
    addEventListener: function (type, listener) {
      addListener(requireNode(this).listeners, String(type), listener);
    },
    removeEventListener: function (type, listener) {
      removeListener(requireNode(this).listeners, String(type), listener);
    },
    dispatchEvent: function (event) { return fire(requireNode(this), event); }
  });

  function clone(r, deep) {
    var c;
    if (r.kind === ELEMENT) {
      c = createElementRecord(r.name);
      c.attributes = r.attributes.map(function (a) { return a.slice(); });
    } else if (r.kind === TEXT) {
      c = textRecord(r.data);
    } else if (r.kind === COMMENT) {
      c = commentRecord(r.data);
    } else {
      c = makeRecord(FRAGMENT, "#document-fragment", FragmentProto);
    }
    if (deep) {
      for (var i = 0; i < r.children.length; ++i) insert(c, clone(r.children[i], true), null);
    }
    return c;
  }

  var ParentProto = Object.create(NodeProto);
  accessors(ParentProto, {
    children: { get: function () {
      return requireNode(this).children.filter(function (c) { return c.kind === ELEMENT; }).map(faceOf);
    } },
    childElementCount: { get: function () { return this.children.length; } },
    firstElementChild: { get: function () { return this.children[0] || null; } },
    lastElementChild: { get: function () {
      var c = this.children;
      return c.length ? c[c.length - 1] : null;
    } }
  });
  methods(ParentProto, {
    getElementsByTagName: function (name) { return elementsWhere(requireNode(this), byTag(name)); },
    getElementsByClassName: function (name) {
      var wanted = String(name).split(/\s+/).filter(function (c) { return c; });
      return elementsWhere(requireNode(this), function (n) {
        return wanted.every(function (c) { return hasClass(n, c); });
      });
    },
    querySelectorAll: function (selector) {
      return elementsWhere(requireNode(this), selectorTest(selector));
    },
    querySelector: function (selector) {
      return this.querySelectorAll(selector)[0] || null;
    }
  });

  var ElementProto = Object.create(ParentProto);
  function reflect(name) {
    return {
      get: function () {
        var v = getAttribute(requireNode(this), name);
        return v === null ? "" : v;
      },
      set: function (v) { setAttribute(requireNode(this), name, v); }
    };
  }
  accessors(ElementProto, {
    tagName: { get: function () { return requireNode(this).name.toUpperCase(); } },
    localName: { get: function () { return requireNode(this).name; } },
    id: reflect("id"),
    className: reflect("class"),
    title: reflect("title"),
    type: reflect("type"),
    src: reflect("src"),
    name: reflect("name"),
    width: reflect("width"),
    height: reflect("height"),
    value: reflect("value"),
    href: reflect("href"),
    style: { get: function () {
      var r = requireNode(this);
      if (!r.style) r.style = parseStyle(getAttribute(r, "style") || "");
      return r.style;
    } },
    innerHTML: {
      get: function () { return requireNode(this).children.map(serialize).join(""); },
      set: function (v) {
        var r = requireNode(this);
        replaceChildren(r, buildFragment(host.parseFragment(String(v))).children.slice());
      }
    },
    outerHTML: { get: function () { return serialize(requireNode(this)); } },
    innerText: {
      get: function () { return textOf(requireNode(this)); },
      set: function (v) { this.textContent = v; }
    },
    attributes: { get: function () {
      return requireNode(this).attributes.map(function (a) { return { name: a[0], value: a[1] }; });
    } }
  });
  methods(ElementProto, {
    getAttribute: function (name) { return getAttribute(requireNode(this), name); },
    setAttribute: function (name, value) {
      var r = requireNode(this);
      setAttribute(r, name, value);
      if (String(name).toLowerCase() === "style") r.style = null;
    },
    removeAttribute: function (name) { removeAttribute(requireNode(this), name); },
    hasAttribute: function (name) { return getAttribute(requireNode(this), name) !== null; },
    remove: function () { detach(requireNode(this)); },
    focus: function () {},
    blur: function () {},
    scrollIntoView: function () {},
    click: function () { fire(requireNode(this), new Event("click", { bubbles: true })); }
  });

  function parseStyle(text) {
    var style = {};
    text.split(";").forEach(function (declaration) {
      var colon = declaration.indexOf(":");
      if (colon < 0) return;
      var name = declaration.slice(0, colon).trim().replace(/-([a-z])/g, function (m, c) {
        return c.toUpperCase();
      });
      if (name) style[name] = declaration.slice(colon + 1).trim();
    });
    return style;
  }

  var TextProto = Object.create(NodeProto);
  accessors(TextProto, {
    data: {
      get: function () { return requireNode(this).data; },
      set: function (v) { requireNode(this).data = String(v); }
    },
    length: { get: function () { return requireNode(this).data.length; } },
    wholeText: { get: function () { return requireNode(this).data; } }
  });
  var CommentProto = Object.create(TextProto);
  var FragmentProto = Object.create(ParentProto);

  // ---- Plug-in objects ----

  // A plug-in object as a script object: what the object says it has (a property first, then
  // a method) answers; otherwise what every object has (toString...). Calls go to the object's
  // class through the page host. The host makes the target, a function, so the object can be
  // called as a function when its class allows it.
  function pluginFace(target) {
    return new Proxy(target, {
      get: function (t, key) {
        if (typeof key !== "string") return undefined;
        var kind = host.npHas(t, key);
        if (kind === 1) return host.npGet(t, key);
        if (kind === 2) return function () { return host.npCall(t, key, slice.call(arguments)); };
        return key in Object.prototype ? Object.prototype[key] : undefined;
      },
      set: function (t, key, value) {
        if (typeof key === "string") host.npSet(t, key, value);
        return true;
      },
      has: function (t, key) { return typeof key === "string" && host.npHas(t, key) !== 0; },
      deleteProperty: function (t, key) { return typeof key !== "string" || host.npDelete(t, key); },
      apply: function (t, self, args) { return host.npCallDefault(t, slice.call(args)); },
      construct: function (t, args) { return host.npConstruct(t, slice.call(args)); }
    });
  }

  // The plug-in's scriptable object of an embed, asked for the first time a script reaches
  // past what the element itself has.
  function scriptable(r) {
    if (r.plugin.handle < 0) return null;
    if (r.plugin.scriptable === undefined) r.plugin.scriptable = host.embedScriptable(r.plugin.handle);
    return r.plugin.scriptable;
  }

  function embedFace(r) {
    return new Proxy(r.object, {
      get: function (t, key) {
        if (typeof key !== "string" || key in t) return t[key];
        var s = scriptable(r);
        return s ? s[key] : undefined;
      },
      set: function (t, key, value) {
        if (typeof key !== "string" || key in t) {
          t[key] = value;
          return true;
        }
        var s = scriptable(r);
        if (s && key in s) s[key] = value; else t[key] = value;
        return true;
      },
      has: function (t, key) {
        if (key in t) return true;
        var s = typeof key === "string" ? scriptable(r) : null;
        return !!s && key in s;
      },
      deleteProperty: function (t, key) {
        if (typeof key !== "string" || key in t) return delete t[key];
        var s = scriptable(r);
        return s ? delete s[key] : true;
      }
    });
  }

  // ---- The document ----

  var DocumentProto = Object.create(ParentProto);
  var documentRecord = makeRecord(DOCUMENT, "#document", DocumentProto);
  var htmlRecord = createElementRecord("html");
  var headRecord = createElementRecord("head");
  var bodyRecord = createElementRecord("body");
  insert(documentRecord, htmlRecord, null);
  insert(htmlRecord, headRecord, null);
  insert(htmlRecord, bodyRecord, null);
  var readyState = "loading";

  accessors(DocumentProto, {
    documentElement: { get: function () { return htmlRecord.face; } },
    head: { get: function () { return headRecord.face; } },
    body: { get: function () { return bodyRecord.face; } },
    title: {
      get: function () {
        var t = elementsWhere(documentRecord, byTag("title"))[0];
        return t ? textOf(record(t)).replace(/\s+/g, " ").trim() : "";
      },
      set: function (v) {
        var t = elementsWhere(documentRecord, byTag("title"))[0];
        if (!t) {
          t = createElementRecord("title").face;
          insert(headRecord, record(t), null);
        }
        replaceChildren(record(t), [textRecord(String(v))]);
      }
    },
    readyState: { get: function () { return readyState; } },
    embeds: { get: function () { return elementsWhere(documentRecord, byTag("embed")); } },
    defaultView: { get: function () { return global; } },
    location: { get: function () { return location; } },
    URL: { get: function () { return location.href; } }
  });
  methods(DocumentProto, {
    getElementById: function (id) {
      id = String(id);
      var found = null;
      walk(documentRecord, function (n) {
        if (n.kind === ELEMENT && getAttribute(n, "id") === id) {
          found = n.face;
          return false;
        }
      });
      return found;
    },
    createElement: function (name) { return createElementRecord(String(name).toLowerCase()).face; },
    createTextNode: function (data) { return textRecord(data).face; },
    createComment: function (data) { return commentRecord(data).face; },
    createDocumentFragment: function () {
      return makeRecord(FRAGMENT, "#document-fragment", FragmentProto).face;
    },
    createEvent: function () { return new Event(""); }
  });
  Event.prototype.initEvent = function (type, bubbles, cancelable) {
    this.type = String(type);
    this.bubbles = !!bubbles;
    this.cancelable = !!cancelable;
  };

  // ---- The window ----

  var windowListeners = {};
  var location = (function (href) {
    var m = /^([a-z][a-z0-9+.-]*:)(?:\/\/([^\/?#:]*)(?::(\d+))?)?([^?#]*)(\?[^#]*)?(#.*)?$/i.exec(href) || [];
    var protocol = (m[1] || "").toLowerCase(), hostname = m[2] || "", port = m[3] || "";
    var host = hostname + (port ? ":" + port : "");
    return {
      href: href, protocol: protocol, host: host, hostname: hostname, port: port,
      pathname: m[4] || "", search: m[5] || "", hash: m[6] || "",
      origin: protocol === "file:" ? "null" : protocol + "//" + host,
      toString: function () { return this.href; }
    };
  })(host.pageUrl);

  function define(name, value) {
    Object.defineProperty(global, name, { value: value, writable: true, configurable: true });
  }

  // What the window shows a plug-in besides the page's own globals (the plug-in reads the
  // page's location through it, for one).
  function defineShown(name, value) {
    Object.defineProperty(global, name, {
      value: value, writable: true, enumerable: true, configurable: true
    });
  }

  function consoleLine(args) {
    return slice.call(args).map(function (a) {
      return typeof a === "string" ? a : String(a);
    }).join(" ");
  }
  var console = {};
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    console[level] = function () { host.log(consoleLine(arguments)); };
  });

  function timerBody(code, args) {
    if (typeof code === "function") return function () { code.apply(global, args); };
    var text = String(code);
    return function () { (0, eval)(text); };
  }

  define("window", global);
  define("self", global);
  define("top", global);
  define("parent", global);
  defineShown("document", documentRecord.face);
  defineShown("location", location);
  define("console", console);
  defineShown("navigator", {
    userAgent: host.userAgent, appName: "Netscape", platform: host.platform,
    language: "en-US", languages: ["en-US"], cookieEnabled: false, plugins: [], mimeTypes: []
  });
  define("Event", Event);
  define("setTimeout", function (code, delay) {
    return host.setTimer(timerBody(code, slice.call(arguments, 2)), Number(delay) || 0, false);
  });
  define("setInterval", function (code, delay) {
    return host.setTimer(timerBody(code, slice.call(arguments, 2)), Number(delay) || 0, true);
  });
  define("clearTimeout", function (id) { host.clearTimer(Number(id) || 0); });
  define("clearInterval", function (id) { host.clearTimer(Number(id) || 0); });
  define("alert", function (message) { host.dialog("alert", String(message)); });
  define("confirm", function (message) { host.dialog("confirm", String(message)); return true; });
  define("prompt", function (message, text) {
    host.dialog("prompt", String(message));
    return text === undefined ? "" : String(text);
  });
  define("addEventListener", function (type, listener) {
    addListener(windowListeners, String(type), listener);
  });
  define("removeEventListener", function (type, listener) {
    removeListener(windowListeners, String(type), listener);
  });
  define("dispatchEvent", function (event) {
    event.target = global;
    dispatch(windowListeners, global, event);
    return !event.defaultPrevented;
  });
  define("onload", null);
  define("onunload", null);

  // What pages written for a browser with layout call: without layout there is nothing to
  // scroll or focus, a computed style is the element's own declarations, and an animation
  // frame is a timer of one frame's length that gets the time since the page started.
  ["scrollTo", "scrollBy", "scroll", "focus", "blur"].forEach(function (name) {
    define(name, function () {});
  });
  define("getComputedStyle", function (element) {
    var own = element && element.style ? element.style : {};
    var style = {};
    Object.keys(own).forEach(function (name) { style[name] = own[name]; });
    style.getPropertyValue = function (name) {
      var key = String(name).replace(/-([a-z])/g, function (m, c) { return c.toUpperCase(); });
      return typeof own[key] === "string" ? own[key] : "";
    };
    return style;
  });
  var pageStart = Date.now();
  define("requestAnimationFrame", function (callback) {
    return host.setTimer(function () { callback(Date.now() - pageStart); }, 16, false);
  });
  define("cancelAnimationFrame", function (id) { host.clearTimer(Number(id) || 0); });

  // ---- What the page host drives ----

  return {
    // Markup steps of the page itself: [kind, name, attributes, text].
    step: (function () {
      var cursor = htmlRecord;
      return function (kind, name, attributes, text) {
        if (kind === "open") {
          var r;
          if (name === "html" || name === "head" || name === "body") {
            r = name === "html" ? htmlRecord : name === "head" ? headRecord : bodyRecord;
            for (var k = 0; k < attributes.length; ++k) {
              if (getAttribute(r, attributes[k][0]) === null) {
                setAttribute(r, attributes[k][0], attributes[k][1]);
              }
            }
          } else {
            r = createElementRecord(name);
            for (var i = 0; i < attributes.length; ++i) setAttribute(r, attributes[i][0], attributes[i][1]);
            insert(cursor, r, null);
          }
          cursor = r;
        } else if (kind === "close") {
          cursor = cursor.parent && cursor.parent !== documentRecord ? cursor.parent : htmlRecord;
        } else if (kind === "text") {
          var last = cursor.children[cursor.children.length - 1];
          if (last && last.kind === TEXT) last.data += text; else insert(cursor, textRecord(text), null);
        } else if (kind === "comment") {
          insert(cursor, commentRecord(text), null);
        }
      };
    })(),
    // The page has been read: "DOMContentLoaded", then "load" on the window.
    contentLoaded: function () {
      readyState = "interactive";
      fire(documentRecord, new Event("DOMContentLoaded", { bubbles: true }));
    },
    loaded: function () {
      readyState = "complete";
      var event = new Event("load");
      event.target = documentRecord.face;
      dispatch(windowListeners, global, event);
    },
    unload: function () {
      var event = new Event("unload");
      event.target = documentRecord.face;
      dispatch(windowListeners, global, event);
    },
    // Every plug-in element in the document, in document order: their instances end with the
    // page.
    pluginHandles: function () {
      var handles = [];
      walk(documentRecord, function (n) {
        if (n.plugin && n.plugin.live) handles.push(n.plugin.handle);
      });
      return handles;
    },
    pluginEnded: pluginEnded,
    pluginFace: pluginFace
  };
})
