// The page frame: start, snapshot reads, paint, views, toast, confirmation, "Sync now" and the
// sync progress panel.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectedSnapshot, disconnectedSnapshot, usePages } from './harness.mjs';

const withPage = usePages();


describe('start and snapshot reads', () => {
  test('the first snapshot replaces the loading section with the app section', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.count('app_snapshot'), 1);
      assert.equal(await p.visible('#loading-view'), false);
      assert.equal(await p.visible('#app-view'), true);
      assert.equal(await p.visible('#pairing-view'), false);
      assert.equal(await p.visible('#sync-button'), true);
      assert.equal(await p.text('#connection-label'), 'Connected to Cindral');
      assert.match(await p.page.getAttribute('#connection-dot', 'class'), /\bconnected\b/);
      assert.equal(await p.text('#device-name'), 'Studio workstation');
      assert.equal(await p.text('#platform-name'), 'Linux');
      assert.match(await p.text('#last-sync'), /^Last synced /);
      await p.screenshot('overview');
    });
  });

  test('a computer that is not connected shows the connection card', async () => {
    await withPage({ snapshot: disconnectedSnapshot() }, async (p) => {
      assert.equal(await p.visible('#pairing-view'), true);
      assert.equal(await p.visible('#app-view'), false);
      assert.equal(await p.visible('#sync-button'), false);
      assert.equal(await p.text('#connection-label'), 'Not connected');
      assert.doesNotMatch(await p.page.getAttribute('#connection-dot', 'class'), /\bconnected\b/);
      await p.screenshot('pairing');
    });
  });

  test('a rejected first read shows its sentence as text in the loading section', async () => {
    const sentence = 'Could not parse config.json: <b>bad</b> & "worse"';
    await withPage({ responders: { app_snapshot: [{ error: sentence }] } }, async (p) => {
      assert.equal(await p.visible('#loading-view'), true);
      assert.equal(await p.text('#loading-view'), `Could not load Cindral Desktop: ${sentence}`);
      assert.equal(await p.page.locator('#loading-view b').count(), 0);
      assert.equal(await p.page.locator('#loading-view .spinner').count(), 0);
      await p.screenshot('loading-error');
      // A later successful read paints normally.
      await p.respond('app_snapshot', { result: connectedSnapshot() });
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.visible('#app-view'), true);
      assert.equal(await p.visible('#loading-view'), false);
    });
  });

  test('a failed read after the first paint leaves the page as it was', async () => {
    await withPage({}, async (p) => {
      await p.respond('app_snapshot', { error: 'Could not read config.json: gone' });
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.count('app_snapshot'), 2);
      assert.equal(await p.visible('#app-view'), true);
      assert.equal(await p.visible('#loading-view'), false);
      assert.equal(await p.text('#device-name'), 'Studio workstation');
    });
  });

  test('a burst of "state-changed" leads to one read 200 ms after its last event', async () => {
    await withPage({}, async (p) => {
      for (let i = 0; i < 10; i += 1) {
        await p.emit('state-changed');
        await p.tick(50);
      }
      assert.equal(await p.count('app_snapshot'), 1, 'no read during the burst');
      await p.tick(149);
      assert.equal(await p.count('app_snapshot'), 1, 'no read before 200 ms have passed');
      await p.tick(1);
      assert.equal(await p.count('app_snapshot'), 2);
      await p.tick(5000);
      assert.equal(await p.count('app_snapshot'), 2);
    });
  });

  test('an older snapshot answer never paints over a newer one', async () => {
    await withPage({}, async (p) => {
      await p.respond('app_snapshot', { hold: true });
      await p.emit('state-changed');
      await p.tick(200);
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.heldCount('app_snapshot'), 2);
      // The second read answers first; the first answers late with older data, then fails.
      const newer = connectedSnapshot({ deviceName: 'Newer name' });
      const older = connectedSnapshot({ deviceName: 'Older name' });
      await p.page.evaluate((n) => window.__fake.held.splice(1, 1)[0].resolve(n), newer);
      assert.equal(await p.text('#device-name'), 'Newer name');
      await p.page.evaluate((o) => window.__fake.held.splice(0, 1)[0].resolve(o), older);
      await p.tick(0);
      assert.equal(await p.text('#device-name'), 'Newer name');
    });
  });

  test('a name from the core renders as text, never as markup', async () => {
    const hostile = '<img src=x onerror="document.title=\'owned\'"><script>document.title="owned"</script>';
    await withPage({ snapshot: connectedSnapshot({ deviceName: hostile, lastError: hostile }) }, async (p) => {
      assert.equal(await p.text('#device-name'), hostile);
      assert.equal(await p.text('#error-message'), hostile);
      assert.equal(await p.page.locator('#app-view img, #app-view script').count(), 0);
      assert.equal(await p.page.title(), 'Cindral');
    });
  });
});

describe('views', () => {
  const views = [
    ['overview', 'Desktop sync', 'Overview'],
    ['fonts', 'Font sync', 'Fonts'],
    ['graphics', 'Graphics sync', 'Graphics'],
    ['projects', 'Project downloads', 'Saved projects'],
    ['settings', 'Preferences', 'Settings'],
  ];

  test('each navigation button shows its panel, marks itself and sets the top bar', async () => {
    await withPage({}, async (p) => {
      for (const [view, eyebrow, title] of [...views.slice(1), views[0]]) {
        await p.page.click(`.nav-item[data-view="${view}"]`);
        assert.equal(await p.text('#view-eyebrow'), eyebrow);
        assert.equal(await p.text('#view-title'), title);
        for (const [other] of views) {
          assert.equal(await p.visible(`#view-${other}`), other === view, `${other} while ${view} is shown`);
        }
        assert.deepEqual(await p.page.$$eval('.nav-item.active', (items) => items.map((i) => i.dataset.view)), [view]);
        await p.screenshot(`view-${view}`);
      }
    });
  });

  test('a view opens at its top, whatever the last one was scrolled to', async () => {
    await withPage({ viewport: { width: 1120, height: 400 } }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.evaluate(() => window.scrollTo(0, 300));
      assert.ok((await p.page.evaluate(() => window.scrollY)) > 0, 'the settings view scrolls');
      await p.page.click('.nav-item[data-view="overview"]');
      assert.equal(await p.page.evaluate(() => window.scrollY), 0);
    });
  });

  test('while the connection card is shown the top bar names it; the chosen view comes back', async () => {
    await withPage({}, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      assert.equal(await p.text('#view-title'), 'Settings');
      await p.respond('app_snapshot', { result: disconnectedSnapshot() });
      await p.page.evaluate(() => refresh());
      assert.equal(await p.visible('#pairing-view'), true);
      assert.equal(await p.text('#view-eyebrow'), 'Desktop sync');
      assert.equal(await p.text('#view-title'), 'Connect this computer');
      await p.page.click('.nav-item[data-view="fonts"]');
      assert.equal(await p.text('#view-title'), 'Connect this computer', 'the card is still what is shown');
      await p.respond('app_snapshot', { result: connectedSnapshot() });
      await p.page.evaluate(() => refresh());
      assert.equal(await p.text('#view-title'), 'Fonts');
      assert.equal(await p.visible('#view-fonts'), true);
    });
  });

  test('hidden regions stay hidden although their class lays them out', async () => {
    await withPage({}, async (p) => {
      const display = await p.page.$$eval('#paused-notice, #update-notice, #error-notice, #view-fonts', (nodes) =>
        nodes.map((node) => getComputedStyle(node).display),
      );
      assert.deepEqual(display, ['none', 'none', 'none', 'none']);
    });
  });

  test('at 900 px and below the statistic cards stack; above they share a row', async () => {
    for (const [width, columns] of [[1120, 3], [900, 1]]) {
      await withPage({ viewport: { width, height: 760 } }, async (p) => {
        const template = await p.page.$eval('.stat-grid', (node) => getComputedStyle(node).gridTemplateColumns);
        assert.equal(template.split(' ').length, columns, `at ${width} px: ${template}`);
        if (width === 900) await p.screenshot('overview-narrow');
      });
    }
  });
});

describe('toast and confirmation', () => {
  test('a second toast replaces the first and stays for its own full time', async () => {
    await withPage({}, async (p) => {
      await p.page.evaluate(() => showToast('First'));
      await p.tick(3000);
      await p.page.evaluate(() => showToast('Second', true));
      assert.equal(await p.text('#toast'), 'Second');
      assert.match(await p.page.getAttribute('#toast', 'class'), /\berror\b/);
      await p.tick(4000);
      assert.equal(await p.visible('#toast'), true, 'the first timer no longer hides it');
      await p.tick(500);
      assert.equal(await p.visible('#toast'), false);
      await p.page.evaluate(() => showToast('Third'));
      assert.doesNotMatch(await p.page.getAttribute('#toast', 'class'), /\berror\b/);
    });
  });

  test('the dialog answers true for its accept button and false for Cancel and Escape', async () => {
    await withPage({}, async (p) => {
      const ask = (options) =>
        p.page.evaluate((o) => {
          window.__answer = confirmDialog('Remove "A<b>" from your online catalog?', 'Line one.\n\nLine three.', o);
        }, options);
      const answer = () => p.page.evaluate(() => window.__answer);

      await ask({ confirmLabel: 'Remove', danger: true });
      assert.equal(await p.text('#confirm-title'), 'Remove "A<b>" from your online catalog?');
      assert.equal(await p.text('#confirm-accept'), 'Remove');
      assert.equal(await p.page.getAttribute('#confirm-accept', 'class'), 'button danger');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'confirm-cancel');
      const lines = await p.page.$eval('#confirm-message', (node) => node.getBoundingClientRect().height);
      assert.ok(lines > 40, 'the blank line of the message is kept');
      await p.screenshot('confirm-dialog');
      await p.answer('accept');
      assert.equal(await answer(), true);

      await ask({});
      assert.equal(await p.text('#confirm-accept'), 'Continue');
      assert.equal(await p.page.getAttribute('#confirm-accept', 'class'), 'button primary');
      await p.answer('cancel');
      assert.equal(await answer(), false);

      await ask({});
      await p.answer('escape');
      assert.equal(await answer(), false);
      assert.equal(await p.page.evaluate(() => document.getElementById('confirm-dialog').open), false);
    });
  });
});

describe('sync now', () => {
  const report = (counts) => ({
    alreadyRunning: false,
    scanned: 0,
    uploaded: 0,
    installed: 0,
    removed: 0,
    failed: 0,
    waiting: 0,
    projectsDownloaded: 0,
    ...counts,
  });

  test('two quick presses send one sync_now; the button waits for the answer', async () => {
    await withPage({ responders: { sync_now: [{ hold: true }] } }, async (p) => {
      await p.page.click('#sync-button');
      await p.page.evaluate(() => document.getElementById('sync-button').click());
      assert.equal(await p.count('sync_now'), 1);
      assert.equal(await p.page.isDisabled('#sync-button'), true);
      assert.equal(await p.text('#sync-button'), 'Syncing…');
      assert.equal(await p.text('#sync-state-label'), 'Syncing fonts…');
      assert.equal(await p.visible('#sync-progress'), true);
      await p.screenshot('overview-syncing');

      await p.settle('sync_now', { result: report({ uploaded: 1 }) });
      await p.tick(0);
      assert.equal(await p.count('app_snapshot'), 2, 'the snapshot is read after the answer');
      assert.equal(await p.page.isDisabled('#sync-button'), false);
      assert.equal(await p.text('#sync-button'), 'Sync now');
      assert.equal(await p.visible('#sync-progress'), false);
      await p.page.click('#sync-button');
      assert.equal(await p.count('sync_now'), 2, 'a new press after the answer syncs again');
    });
  });

  const summaries = [
    [{ uploaded: 2, installed: 1, projectsDownloaded: 1 }, 'Sync complete: 2 uploaded, 1 installed, 0 removed, 1 project file downloaded.', false],
    [{ removed: 3, projectsDownloaded: 4 }, 'Sync complete: 0 uploaded, 0 installed, 3 removed, 4 project files downloaded.', false],
    [{ uploaded: 1, failed: 2, waiting: 1 }, 'Sync complete: 1 uploaded, 0 installed, 0 removed, 2 need attention, 1 waiting for a file to be closed.', true],
    [{}, 'Sync complete: 0 uploaded, 0 installed, 0 removed.', false],
    [{ alreadyRunning: true }, 'A sync is already running.', false],
  ];

  test('the answer of sync_now is reported in a toast', async () => {
    await withPage({}, async (p) => {
      for (const [counts, text, isError] of summaries) {
        await p.respond('sync_now', { result: report(counts) });
        await p.page.click('#sync-button');
        await p.tick(0);
        assert.equal(await p.text('#toast'), text);
        assert.equal(/\berror\b/.test(await p.page.getAttribute('#toast', 'class')), isError, text);
      }
      await p.respond('sync_now', { error: 'Could not reach Cindral. Check your internet connection and try again.' });
      await p.page.click('#sync-button');
      await p.tick(0);
      assert.equal(await p.text('#toast'), 'Could not reach Cindral. Check your internet connection and try again.');
      assert.match(await p.page.getAttribute('#toast', 'class'), /\berror\b/);
      assert.equal(await p.text('#sync-button'), 'Sync now');
    });
  });

  test('a failed re-read after the sync does not leave the button waiting', async () => {
    await withPage({}, async (p) => {
      await p.respond('app_snapshot', { error: 'Could not read config.json: busy' });
      await p.page.click('#sync-button');
      await p.tick(0);
      assert.equal(await p.page.isDisabled('#sync-button'), false);
      assert.equal(await p.text('#sync-button'), 'Sync now');
      assert.equal(await p.visible('#sync-progress'), false);
    });
  });
});

describe('sync events', () => {
  test('progress labels, counts and widths follow the payloads', async () => {
    await withPage({}, async (p) => {
      await p.emit('sync-started', { trigger: 'auto' });
      assert.equal(await p.visible('#sync-progress'), true);
      assert.equal(await p.text('#sync-progress-label'), 'Syncing…');
      assert.match(await p.page.getAttribute('#sync-progress-fill', 'class'), /indeterminate/);

      const cases = [
        [{ phase: 'uploading', done: 1, total: 5 }, 'Uploading fonts', '2 of 5', '20%'],
        [{ phase: 'downloading', done: 5, total: 5 }, 'Installing fonts', '5 of 5', '100%'],
        [{ phase: 'graphics', done: 0, total: 3 }, 'Syncing graphics', '1 of 3', '0%'],
        [{ phase: 'checking', done: 0, total: 0 }, 'Checking your catalog…', '', ''],
        [{ phase: 'something-new', done: 2, total: 4 }, 'Syncing…', '3 of 4', '50%'],
      ];
      for (const [payload, label, count, width] of cases) {
        await p.emit('sync-progress', payload);
        assert.equal(await p.text('#sync-progress-label'), label);
        assert.equal(await p.text('#sync-progress-count'), count);
        const fill = await p.page.$eval('#sync-progress-fill', (node) => [node.style.width, node.className]);
        assert.equal(fill[0], width);
        assert.equal(/indeterminate/.test(fill[1]), payload.total === 0, label);
      }
      await p.screenshot('overview-progress');
      await p.emit('sync-finished', { report: { uploaded: 1, installed: 0, removed: 0, failed: 0 }, error: null });
      assert.equal(await p.visible('#sync-progress'), false);
      assert.equal(await p.visible('#toast'), false, 'an automatic run ends without a toast');
    });
  });

  test('only a run started from the tray ends with a toast here', async () => {
    await withPage({}, async (p) => {
      const runs = [
        ['tray', { report: { uploaded: 3, installed: 2, removed: 1, failed: 0 }, error: null }, 'Sync complete: 3 uploaded, 2 installed, 1 removed.', false],
        ['tray', { report: { uploaded: 0, installed: 0, removed: 0, failed: 1 }, error: null }, 'Sync complete: 0 uploaded, 0 installed, 0 removed.', true],
        ['tray', { report: null, error: 'Cindral is busy <now>.' }, 'Cindral is busy <now>.', true],
        ['watcher', { report: { uploaded: 9, installed: 0, removed: 0, failed: 0 }, error: null }, null],
        ['remote', { report: null, error: 'Failed.' }, null],
        [undefined, { report: { uploaded: 1, installed: 0, removed: 0, failed: 0 }, error: null }, null],
        ['tray', null, null],
      ];
      for (const [trigger, finished, toast, isError] of runs) {
        await p.page.evaluate(() => {
          document.getElementById('toast').hidden = true;
        });
        await p.emit('sync-started', trigger === undefined ? {} : { trigger });
        await p.emit('sync-finished', finished);
        if (toast === null) {
          assert.equal(await p.visible('#toast'), false, `${trigger} gives no toast`);
        } else {
          assert.equal(await p.text('#toast'), toast);
          assert.equal(/\berror\b/.test(await p.page.getAttribute('#toast', 'class')), isError);
        }
      }
    });
  });

  test('the panel stays while the page waits for its own sync_now', async () => {
    await withPage({ responders: { sync_now: [{ hold: true }] } }, async (p) => {
      await p.page.click('#sync-button');
      await p.emit('sync-started', { trigger: 'manual' });
      await p.emit('sync-progress', { phase: 'uploading', done: 0, total: 2 });
      await p.emit('sync-finished', { report: { uploaded: 2, installed: 0, removed: 0, failed: 0 }, error: null });
      assert.equal(await p.visible('#sync-progress'), true);
      assert.equal(await p.text('#sync-progress-label'), 'Syncing…');
      assert.equal(await p.visible('#toast'), false, 'the button reports its own run');
      await p.settle('sync_now', { result: { alreadyRunning: false, uploaded: 2, installed: 0, removed: 0, failed: 0, waiting: 0, projectsDownloaded: 0 } });
      await p.tick(0);
      assert.equal(await p.visible('#sync-progress'), false);
      assert.equal(await p.text('#toast'), 'Sync complete: 2 uploaded, 0 installed, 0 removed.');
    });
  });
});
