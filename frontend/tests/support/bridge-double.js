// The test double of the native bridge object (window.__MARLUNE_INTERNALS__), installed into a
// page before its scripts run. It is read as text and run inside the page, so it stays plain
// JavaScript that needs nothing from outside. Tests drive it through window.__bridgeDouble
// (BridgeControl in pages.ts).
//
// init = { label, answers }, where answers maps a command name (or "family:operation" for a
// shell operation, "event:listen:<name>" for the subscriptions of one event) to {result: value}, {error: value} or {hold: true}. A held call waits for
// release(); a command without an answer fails with "Command <name> not found", as the real
// dispatcher answers.
(function installBridgeDouble(init) {
  // historyAtStart: the session history's length before any page script ran, so a test can
  // tell a redirect that replaced the entry from one that added an entry.
  const state = { label: init.label, answers: { ...init.answers }, invoked: [], shell: [], listeners: [], held: [], historyAtStart: history.length };
  const callbacks = new Map();
  let nextId = 1;
  const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  window.__bridgeDouble = {
    state,
    emit(event, payload) {
      for (const l of state.listeners.filter((x) => x.event === event)) {
        const fn = callbacks.get(l.handler);
        if (fn) fn({ event, id: l.handler, payload: clone(payload) });
      }
    },
    // Answers a held call of `command`: the oldest, or the one at `position` among them.
    release(command, answer, position = 0) {
      const mine = state.held.filter((h) => h.command === command);
      if (position >= mine.length) throw new Error(`no held call ${position} of ${command}`);
      const h = mine[position];
      state.held.splice(state.held.indexOf(h), 1);
      if ("error" in answer) h.reject(clone(answer.error));
      else h.resolve(clone(answer.result));
    },
  };

  window.__MARLUNE_INTERNALS__ = {
    label: init.label,
    invoke(command, args) {
      state.invoked.push({ command, args: clone(args) });
      const a = state.answers[command];
      if (!a) return Promise.reject(`Command ${command} not found`);
      if ("hold" in a) return new Promise((resolve, reject) => state.held.push({ command, resolve, reject }));
      if ("error" in a) return Promise.reject(clone(a.error));
      return Promise.resolve(clone(a.result));
    },
    call(family, operation, args) {
      state.shell.push({ family, operation, args: clone(args) });
      // "event:listen:<name>" answers the subscriptions of one event name only.
      const one = family === "event" && operation === "listen" ? state.answers[`event:listen:${args.event}`] : undefined;
      if (one && "error" in one) return Promise.reject(clone(one.error));
      if (family === "event" && operation === "listen") {
        state.listeners.push({ event: args.event, handler: args.handler });
      } else if (family === "event" && operation === "unlisten") {
        state.listeners = state.listeners.filter((l) => !(l.event === args.event && l.handler === args.eventId));
      }
      const a = state.answers[`${family}:${operation}`];
      if (a && "hold" in a) return new Promise((resolve, reject) => state.held.push({ command: `${family}:${operation}`, resolve, reject }));
      if (a && "error" in a) return Promise.reject(clone(a.error));
      return Promise.resolve(null);
    },
    registerCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    deliver(text) {
      const m = JSON.parse(text);
      for (const id of m.ids) {
        const fn = callbacks.get(id);
        if (fn) fn({ event: m.event, id, payload: m.payload });
      }
    },
  };
})
