// The extension's background: for every page (frame) that uses the service, one port to the
// bridge host program, opened when the page's first call comes (and again after the host
// ended, at the page's next loadAddIn) and closed when the page goes. The page's origin is the
// one the browser reports for the frame's port, never one the page names.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "tolvex.bridge";

function originOf(sender) {
  if (typeof sender.origin === "string" && sender.origin !== "") return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return "null";
  }
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "tolvex") return;
  const origin = originOf(page.sender || {});
  let host = null;
  let parts = [];

  function open() {
    if (host) host.disconnect();
    const port = api.runtime.connectNative(HOST);
    host = port;
    parts = [];
    port.onMessage.addListener((message) => {
      if (port !== host) return;
      // The host splits what exceeds the browser's limit for one message into parts.
      if (message && typeof message.part === "string") {
        parts.push(message.part);
        if (!message.last) return;
        message = JSON.parse(parts.join(""));
        parts = [];
      }
      page.postMessage(message);
    });
    port.onDisconnect.addListener(() => {
      if (port !== host) return;
      host = null;
      parts = [];
      page.postMessage({ ended: true });
    });
    port.postMessage({ hello: 1, origin });
  }

  page.onMessage.addListener((text) => {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (message && message.open) {
      open();
      return;
    }
    // Only the background names the page: a greeting the page wrote is not passed on.
    if (!message || typeof message !== "object" || "hello" in message) return;
    // Without a host the page has already been told it ended.
    if (host) host.postMessage(message);
  });
  page.onDisconnect.addListener(() => {
    if (host) host.disconnect();
    host = null;
  });
});
