// window.quillo: the page's only channel to the core.
// Injected before any page script. Invocations go out as JSON text in a
// "quillo-invoke" event on the document; the sender in the bridge's own
// script world (bridge_sender.js) passes them to the core, and only on the
// app's entry page, so no other document can reach the core. Answers and
// events come back as JSON text handed to the receiver as a plain string
// argument.
(() => {
  'use strict';
  if (window.quillo) return;
  const send = (text) => {
    const event = new CustomEvent('quillo-invoke', { detail: text, cancelable: true });
    // The sender cancels the event when it has taken the message.
    return !document.dispatchEvent(event);
  };
  // JSON.stringify writes a lone UTF-16 surrogate as an escape such as
  // \ud83d, which is not valid JSON for the core. Every \uD800-\uDFFF escape
  // it writes is a lone one (paired surrogates are written as characters),
  // so each becomes U+FFFD. Matching escapes from the left keeps an escaped
  // backslash followed by "ud83d" as it is.
  const wellFormed = (json) => json.replace(/\\(ud[89a-f][0-9a-f]{2}|[^])/g, (escape, body) => (body.length === 5 ? '\\ufffd' : escape));
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  // The core hands over a JSON array of answers and events, in order.
  const receive = (text) => {
    let messages;
    try {
      messages = JSON.parse(text);
    } catch (error) {
      console.error('[quillo] unreadable message from the core', error);
      return;
    }
    for (const message of Array.isArray(messages) ? messages : [messages]) {
      if (message && typeof message === 'object') receiveOne(message);
    }
  };

  const receiveOne = (message) => {
    if (message.kind === 'reply') {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (message.ok) waiter.resolve(message.value);
      else waiter.reject(message.error);
    } else if (message.kind === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of Array.from(handlers)) {
        try {
          handler(message.payload);
        } catch (error) {
          console.error('[quillo] event handler failed', error);
        }
      }
    }
  };

  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = wellFormed(JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args }));
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      pending.set(id, { resolve, reject });
      let sent = false;
      try {
        sent = send(text);
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
        return;
      }
      if (!sent) {
        pending.delete(id);
        reject('Quillo bridge is not available');
      }
    });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      listeners.set(name, handlers);
    }
    // Wrap so that the same function can be subscribed twice and removed once.
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      handlers.delete(entry);
      if (handlers.size === 0) listeners.delete(name);
    };
  };

  const fixed = { writable: false, enumerable: false, configurable: false };
  Object.defineProperty(window, 'quillo', { value: Object.freeze({ invoke, listen }), ...fixed });
  Object.defineProperty(window, '__quilloReceive', { value: receive, ...fixed });
})();
