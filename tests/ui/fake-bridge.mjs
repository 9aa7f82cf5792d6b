// Installed into the page before main.js runs. Plays the desktop shell's bridge: records every
// call, answers from per-command responders and fires events on request.
//
// A responder is a list of answers, used one per call; the last one stays for later calls.
// An answer is {result}, {error} (the rejection sentence) or {hold: true}, which keeps the call
// in flight until the test settles it with settle(command, answer).
export function installFakeBridge(setup) {
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const fake = {
    calls: [],
    responders: {},
    handlers: {},
    held: [],
    violations: [],
    dialogCloses: 0,
    respond(command, ...answers) {
      fake.responders[command] = answers;
    },
    callsOf(command) {
      return fake.calls.filter((call) => call.command === command);
    },
    emit(event, payload) {
      for (const handler of fake.handlers[event] || []) handler({ event, payload: clone(payload) });
    },
    settle(command, answer) {
      const index = fake.held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no ${command} call is held`);
      const [entry] = fake.held.splice(index, 1);
      if ('error' in answer) entry.reject(answer.error);
      else entry.resolve(clone(answer.result));
    },
    heldCount(command) {
      return fake.held.filter((entry) => entry.command === command).length;
    },
  };
  for (const [command, answers] of Object.entries(setup.responders || {})) fake.respond(command, ...answers);

  // Counts dialog closes before the page's own handlers see them, so tests can wait for one.
  document.addEventListener('close', () => {
    fake.dialogCloses += 1;
  }, true);
  document.addEventListener('securitypolicyviolation', (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  window.__fake = fake;
  window.cindral = {
    invoke(command, args) {
      fake.calls.push({ command, args: clone(args) });
      const queue = fake.responders[command];
      const answer = queue && queue.length ? (queue.length > 1 ? queue.shift() : queue[0]) : { result: null };
      if (answer.hold) {
        return new Promise((resolve, reject) => fake.held.push({ command, resolve, reject }));
      }
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(clone(answer.result));
    },
    listen(event, handler) {
      (fake.handlers[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}
