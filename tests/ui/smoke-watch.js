// Loaded before main.js by cindral-page-smoke only: reports every script error, unhandled
// rejection and refusal of the security policy through the bridge. On "smoke-connect" it presses
// "Connect to Cindral". On "smoke-checks" it reports the computer name the page shows and presses
// controls whose behaviour depends on the real web view: copying the diagnostics to the clipboard
// and answering the confirmation dialog under the window's security policy; then it syncs and
// reports the graphic the Graphics view lists and previews.
(() => {
  const report = (kind, detail) => window.cindral.invoke('smoke_report', { kind, detail: String(detail) });
  window.addEventListener('error', (event) => report('error', `${event.message} ${event.filename}:${event.lineno}`));
  window.addEventListener('unhandledrejection', (event) => report('rejection', event.reason && event.reason.stack ? `${event.reason}\n${event.reason.stack}` : event.reason));
  document.addEventListener('securitypolicyviolation', (event) => report('violation', `${event.effectiveDirective} ${event.blockedURI}`));

  const result = (name, value) => window.cindral.invoke('smoke_result', { name, value: String(value) });
  const settled = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('no answer'), ms))]);
  const toastChange = (before) => settled(new Promise((resolve) => {
    const poll = () => {
      const text = document.getElementById('toast').textContent;
      if (text !== before) resolve(text);
      else setTimeout(poll, 20);
    };
    poll();
  }), 5000);

  window.cindral.listen('smoke-connect', () => document.getElementById('start-pairing').click());

  window.cindral.listen('smoke-checks', async () => {
    await result('device', document.getElementById('device-name').textContent);
    const before = document.getElementById('toast').textContent;
    document.getElementById('copy-diagnostics').click();
    await result('copy', await toastChange(before));
    await window.cindral.invoke('smoke_clipboard', {});

    // The dialog's form closes it with the pressed button's value; the policy refuses form
    // submissions, which must not take the dialog's own closing with them.
    const accepted = confirmDialog('Smoke', 'Accept?', {});
    document.getElementById('confirm-accept').click();
    await result('accept', await settled(accepted, 5000));
    const cancelled = confirmDialog('Smoke', 'Cancel?', {});
    document.getElementById('confirm-cancel').click();
    await result('cancel', await settled(cancelled, 5000));

    // A real sync brings the service's graphic down; the Graphics view lists it and draws its
    // preview from graphic_preview.
    await window.cindral.invoke('sync_now', {});
    document.querySelector('.nav-item[data-view="graphics"]').click();
    await result('graphic', await settled(new Promise((resolve) => {
      const poll = () => {
        const image = document.querySelector('#graphic-grid .graphic-tile img');
        if (image && image.complete && image.naturalWidth > 0) {
          resolve(`${image.closest('.graphic-tile').dataset.path} ${image.naturalWidth}x${image.naturalHeight}`);
        } else setTimeout(poll, 50);
      };
      poll();
    }), 20000));
    window.cindral.invoke('smoke_done', {});
  });
})();
