// Loaded before main.js by cindral-page-smoke only: reports every script error, unhandled
// rejection and refusal of the security policy through the bridge.
(() => {
  const report = (kind, detail) => window.cindral.invoke('smoke_report', { kind, detail: String(detail) });
  window.addEventListener('error', (event) => report('error', `${event.message} ${event.filename}:${event.lineno}`));
  window.addEventListener('unhandledrejection', (event) => report('rejection', event.reason && event.reason.stack ? `${event.reason}\n${event.reason.stack}` : event.reason));
  document.addEventListener('securitypolicyviolation', (event) => report('violation', `${event.effectiveDirective} ${event.blockedURI}`));
})();
