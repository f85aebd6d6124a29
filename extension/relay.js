// The isolated world's relay: the page's world cannot reach the extension's messaging, so its
// messages come here through the window and go on through one port per frame; the
// background's answers go back the same way. Only messages this window posted to itself are
// carried. Between the worlds they travel as JSON text: a string crosses from one world to the
// other in every browser without wrappers.
"use strict";
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const TO_HOST = "tolvex>";
  const TO_PAGE = "tolvex<";
  let port = null;

  function connect() {
    port = api.runtime.connect({ name: "tolvex" });
    port.onMessage.addListener((message) => {
      window.postMessage(TO_PAGE + JSON.stringify(message), "*");
    });
    port.onDisconnect.addListener(() => {
      port = null;
      window.postMessage(TO_PAGE + JSON.stringify({ ended: true }), "*");
    });
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || typeof event.data !== "string") return;
    if (!event.data.startsWith(TO_HOST)) return;
    if (!port) connect();
    port.postMessage(event.data.slice(TO_HOST.length));
  });
})();
