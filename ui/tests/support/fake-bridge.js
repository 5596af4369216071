// A stand-in for the shell's page bridge (globalThis.__TERVO_IPC__). It records every command,
// answers a call only when the test says so (or by a standing rule set with respond), and emits
// events to the page's listeners.
//
// createFakeBridge is self-contained on purpose: the browser tests inject its source text as an
// init script, so it must not close over anything of this module.
export function createFakeBridge({ label = 'widget', version = '0.2.2' } = {}) {
  const calls = [];
  const listeners = new Map();
  const rules = new Map();

  function settle(call, outcome, value) {
    if (call.answered) throw new Error(`${call.command} was answered already`);
    call.answered = true;
    call.outcome = outcome;
    if (outcome === 'ok') call.resolve(value);
    else call.reject(value);
  }

  function applyRule(call) {
    const rule = rules.get(call.command);
    settle(call, rule.fail ? 'error' : 'ok', rule.value);
  }

  function unanswered(command) {
    const call = calls.find((c) => c.command === command && !c.answered);
    if (!call) throw new Error(`no unanswered ${command} call`);
    return call;
  }

  function subscribe(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  return {
    label,

    // What the page sees.
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const call = { command, args, answered: false, outcome: null, resolve, reject };
        calls.push(call);
        if (rules.has(command)) applyRule(call);
      });
    },
    shell(command) {
      return Promise.resolve(command === 'app.version' ? version : null);
    },
    listen(event, handler) {
      return Promise.resolve(subscribe(event, handler));
    },

    // What the test uses.
    calls,
    emit(event, payload = null) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    // The oldest unanswered call of a command resolves with value / rejects with error.
    answer(command, value = null) {
      settle(unanswered(command), 'ok', value);
    },
    fail(command, error) {
      settle(unanswered(command), 'error', error);
    },
    // The newest unanswered call instead, for answers that arrive out of order.
    answerNewest(command, value = null) {
      const call = calls.findLast((c) => c.command === command && !c.answered);
      if (!call) throw new Error(`no unanswered ${command} call`);
      settle(call, 'ok', value);
    },
    // A standing rule for every call of a command, earlier unanswered ones included.
    respond(command, value) {
      rules.set(command, { value });
      for (const call of calls) if (call.command === command && !call.answered) applyRule(call);
    },
    respondError(command, error) {
      rules.set(command, { value: error, fail: true });
      for (const call of calls) if (call.command === command && !call.answered) applyRule(call);
    },
    // Ends a standing rule: later calls wait for the test again.
    hold(command) {
      rules.delete(command);
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
    argsOf(command) {
      return calls.filter((c) => c.command === command).map((c) => c.args);
    },
    // A plain record of the calls, for tests that read it across a browser boundary.
    log() {
      return calls.map(({ command, args, answered, outcome }) => ({ command, args, answered, outcome }));
    },
  };
}

export function installFakeBridge(options) {
  const bridge = createFakeBridge(options);
  globalThis.__TERVO_IPC__ = bridge;
  return bridge;
}

export function removeFakeBridge() {
  delete globalThis.__TERVO_IPC__;
}
