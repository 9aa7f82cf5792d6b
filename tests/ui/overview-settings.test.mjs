// The Overview and Settings views: hero card, notices, cards and lists, every switch and action,
// disconnecting and the updater.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectedSnapshot, disconnectedSnapshot, usePages } from './harness.mjs';

const withPage = usePages();


const isError = async (p) => /\berror\b/.test(await p.page.getAttribute('#toast', 'class'));

describe('overview', () => {
  test('hero line and sync state follow failures, retries and the pause', async () => {
    const cases = [
      [{ syncFailures: 2, retryAt: '2026-03-02T10:30:00Z' }, /^Last synced .+ · retrying \d{1,2}:30/, 'Will retry', false],
      [{ syncFailures: 2, retryAt: '2026-03-02T10:30:00Z', syncPaused: true }, /^Last synced [^·]+$/, 'Sync paused', true],
      [{ lastSyncAt: null }, /^Not synced yet$/, 'Ready to sync', false],
      [{ syncing: true }, /^Last synced/, 'Syncing fonts…', false],
    ];
    for (const [fields, line, label, paused] of cases) {
      await withPage({ snapshot: connectedSnapshot(fields) }, async (p) => {
        assert.match(await p.text('#last-sync'), line);
        assert.equal(await p.text('#sync-state-label'), label);
        assert.equal(await p.visible('#paused-notice'), paused);
        if (paused) await p.screenshot('overview-paused');
      });
    }
  });

  test('statistics, cards and their buttons', async () => {
    const cases = [
      [{ entitlements: { tier: 'free', maxFonts: 0 } }, { '#font-limit': 'Font sync is part of Velnor and above' }, {}],
      [
        { syncGraphics: false, removedGraphicCount: 3, skippedGraphicCount: 2 },
        { '#graphics-summary': 'Graphics sync is off for this computer. Turn it on in Settings.', '#open-removed-graphics': 'Show 3 removed' },
        { '#open-graphics': false, '#restore-graphics': false, '#open-removed-graphics': true },
      ],
      [{ remoteGraphicCount: 1 }, { '#graphics-summary': '1 SVG in your Graphics Library, kept in sync with this folder' }, { '#open-graphics': true, '#restore-graphics': false, '#open-removed-graphics': false }],
      [
        { remoteGraphicCount: 7, skippedGraphicCount: 2 },
        { '#graphics-summary': '7 SVGs in your Graphics Library · 2 deleted here and kept off this computer', '#restore-graphics': 'Download 2 skipped' },
        { '#restore-graphics': true },
      ],
      [{ savedProjectCount: 1 }, { '#projects-summary': '1 saved project, downloaded to this folder', '#projects-folder': '/home/maker/Cindral Projects' }, { '#open-projects': true }],
      [{ savedProjectCount: 0 }, { '#projects-summary': 'Save a project on Cindral and its files download here.' }, {}],
      [{ syncProjects: false }, { '#projects-summary': 'Saved project downloads are off for this computer. Turn them on in Settings.' }, { '#open-projects': false }],
    ];
    for (const [fields, texts, shown] of cases) {
      await withPage({ snapshot: connectedSnapshot(fields) }, async (p) => {
        for (const [selector, text] of Object.entries(texts)) assert.equal(await p.text(selector), text, selector);
        for (const [selector, visible] of Object.entries(shown)) assert.equal(await p.visible(selector), visible, selector);
      });
    }
  });

  test('waiting writes and recent problems: ten items each, as text', async () => {
    const writes = Array.from({ length: 12 }, (_, i) => ({
      adapter: 'fonts', operation: i === 0 ? 'remove' : 'install', fileName: `Font${i}<i>.otf`, path: `/x/Font${i}.otf`,
      waitingSince: '2026-03-02T09:00:00Z', attempts: 1, nextAttemptAt: '2026-03-02T10:05:07Z', message: null,
    }));
    const problems = [
      { operation: 'remove', fileName: 'Old.otf', message: 'The file is in use.', occurredAt: '2026-03-02T09:00:00Z' },
      { operation: 'upload', fileName: 'New.otf', message: 'Too large.', occurredAt: '2026-03-02T08:00:00Z' },
      { operation: 'project_download', fileName: 'Lamp.svg', message: 'Gone.', occurredAt: '2026-03-02T07:00:00Z' },
    ];
    await withPage({ snapshot: connectedSnapshot({ pendingWrites: writes, recentErrors: problems, lastError: 'Cindral could not finish the sync.' }) }, async (p) => {
      const items = await p.page.$$eval('#pending-write-list li', (nodes) => nodes.map((n) => [...n.children].map((c) => c.textContent)));
      assert.equal(items.length, 10);
      assert.deepEqual(items[0].slice(0, 2), ['Waiting for Font0<i>.otf to be closed', 'It will be removed as soon as no app is using it.']);
      assert.equal(items[1][1], 'The new version will be put in place as soon as no app is using it.');
      assert.match(items[0][2], /^Waiting since .+ · next try \d{1,2}:05:07/);
      assert.equal(await p.page.locator('#pending-write-list i').count(), 0);
      const lasts = await p.page.$$eval('#font-error-list li small', (nodes) => nodes.map((n) => n.textContent.split(' · ')[0]));
      assert.deepEqual(lasts, ['Removal failed', 'Upload failed', 'project_download failed']);
      assert.equal(await p.text('#error-message'), 'Cindral could not finish the sync.');
      await p.screenshot('overview-lists');
    });
  });

  test('overview actions', async () => {
    await withPage({ snapshot: connectedSnapshot({ syncPaused: true, skippedGraphicCount: 1, removedGraphicCount: 2 }), responders: { restore_skipped_graphics: [{ result: 1 }, { result: 4 }], open_removed_graphics: [{ error: 'Could not open <folder>.' }] } }, async (p) => {
      await p.page.click('#resume-sync');
      assert.equal(await p.count('resume_sync'), 1);
      assert.equal(await p.text('#toast'), 'Sync resumed.');
      assert.equal(await p.count('app_snapshot'), 2);
      await p.page.click('#restore-graphics');
      assert.equal(await p.text('#toast'), 'Downloading 1 graphic again.');
      await p.page.click('#restore-graphics');
      assert.equal(await p.text('#toast'), 'Downloading 4 graphics again.');
      assert.equal(await p.count('app_snapshot'), 4);
      await p.page.click('#open-removed-graphics');
      assert.equal(await p.text('#toast'), 'Could not open <folder>.');
      assert.equal(await isError(p), true);
      await p.page.click('#open-graphics');
      await p.page.click('#open-projects');
      assert.deepEqual((await p.calls('open_projects_folder'))[0].args, { id: null });
      assert.equal(await p.count('open_graphics_folder'), 1);
      assert.equal(await p.count('app_snapshot'), 4, 'opening reads nothing');
    });
  });
});

describe('settings', () => {
  const switches = [
    ['#sync-graphics', 'set_graphics_sync', (on) => ({ enabled: on })],
    ['#sync-projects', 'set_projects_sync', (on) => ({ enabled: on })],
    ['#auto-sync', 'update_preferences', (on) => ({ autoSync: on })],
    ['#launch-at-login', 'set_launch_at_login', (on) => ({ enabled: on })],
  ];

  test('each switch calls its command with the new position and reads the answer', async () => {
    await withPage({ snapshot: connectedSnapshot({ autoSync: false, launchAtLogin: false, syncGraphics: false, syncProjects: false }) }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      let reads = 1;
      for (const [selector, command, args] of switches) {
        assert.equal(await p.page.isChecked(selector), false, selector);
        await p.page.click(selector);
        assert.deepEqual((await p.calls(command)).map((c) => c.args), [args(true)], selector);
        reads += 1;
        assert.equal(await p.count('app_snapshot'), reads, `${selector} reads the snapshot`);
        assert.equal(await p.page.isChecked(selector), false, `${selector} shows the stored value`);
      }
    });
  });

  test('a refused switch reports its sentence and shows the stored value again', async () => {
    const responders = Object.fromEntries(switches.map(([, command]) => [command, [{ error: `${command} refused.` }]]));
    await withPage({ snapshot: connectedSnapshot({ autoSync: true, launchAtLogin: true }), responders }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      for (const [selector, command] of switches) {
        await p.page.click(selector);
        assert.equal(await p.text('#toast'), `${command} refused.`);
        assert.equal(await isError(p), true);
        assert.equal(await p.page.isChecked(selector), true, `${selector} is back in its stored position`);
      }
      assert.equal(await p.count('app_snapshot'), 4, 'a refused update_preferences reads nothing');
      assert.equal(await p.page.isChecked('#launch-at-login'), true);
    });
  });

  test('the saved projects switch reloads the list while that view is shown', async () => {
    await withPage({ snapshot: connectedSnapshot({ syncProjects: true }) }, async (p) => {
      await p.page.click('.nav-item[data-view="projects"]');
      assert.equal(await p.count('list_projects'), 1);
      await p.page.evaluate(() => document.getElementById('sync-projects').click());
      assert.equal(await p.count('list_projects'), 2);
    });
  });

  test('settings show the snapshot; the name field keeps what the user types', async () => {
    await withPage({ snapshot: connectedSnapshot({ changeFeedAvailable: false }), responders: { rename_device: [{ result: 'Laser room' }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      assert.equal(await p.text('#server-url'), 'https://cindral.example');
      assert.equal(await p.text('#advanced-version'), '0.3.0');
      assert.equal(await p.page.inputValue('#device-name-input'), 'Studio workstation');
      assert.equal(await p.text('#auto-sync-description'), 'Sync changes from this computer within seconds. This server checks for changes from your other computers every 15 minutes.');
      await p.page.fill('#device-name-input', 'Laser ro');
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.page.inputValue('#device-name-input'), 'Laser ro');
      await p.page.type('#device-name-input', 'om');
      await p.page.press('#device-name-input', 'Enter');
      assert.deepEqual((await p.calls('rename_device'))[0].args, { name: 'Laser room' });
      assert.equal(await p.text('#toast'), 'This computer is now called Laser room.');
      assert.equal(await p.page.isDisabled('#rename-device'), false);
      assert.equal(p.page.url().endsWith('/index.html'), true, 'the form does not submit the page');
      await p.screenshot('settings');
    });
  });

  test('copy diagnostics and open logs', async () => {
    await withPage({ responders: { diagnostics_text: [{ result: 'Cindral Desktop 0.3.0\nConnected: yes' }, { error: 'Could not read the log.' }], open_logs_folder: [{ error: 'No logs folder.' }] } }, async (p) => {
      await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#copy-diagnostics');
      assert.equal(await p.textOnceSettled('#toast', 'Diagnostics copied to the clipboard.'), 'Diagnostics copied to the clipboard.');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'Cindral Desktop 0.3.0\nConnected: yes');
      await p.page.click('#copy-diagnostics');
      assert.equal(await p.text('#toast'), 'Could not copy diagnostics: Could not read the log.');
      await p.page.click('#open-logs');
      assert.equal(await p.text('#toast'), 'Could not open the logs folder: No logs folder.');
      assert.equal(await isError(p), true);
    });
  });

  test('disconnect asks first, then shows the card and the outcome', async () => {
    const warning = 'This computer was disconnected here, but Cindral could not be told (timeout). Remove it from Connected computers on the website to revoke it.';
    await withPage({ responders: { disconnect: [{ result: { warning: null } }, { result: { warning } }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#disconnect-button');
      assert.equal(await p.text('#confirm-title'), 'Disconnect this computer?');
      assert.equal(await p.text('#confirm-message'), 'This computer stops syncing with Cindral. Fonts already installed here stay available.');
      assert.equal(await p.page.getAttribute('#confirm-accept', 'class'), 'button danger');
      await p.screenshot('settings-disconnect-confirm');
      await p.answer('cancel');
      assert.equal(await p.count('disconnect'), 0);

      await p.respond('app_snapshot', { result: disconnectedSnapshot() });
      await p.page.click('#disconnect-button');
      await p.answer('accept');
      assert.equal(await p.count('disconnect'), 1);
      assert.equal(await p.visible('#pairing-view'), true);
      assert.equal(await p.text('#toast'), 'This computer was disconnected.');
      assert.equal(await isError(p), false);

      await p.respond('app_snapshot', { result: connectedSnapshot() });
      await p.page.evaluate(() => refresh());
      await p.page.click('#disconnect-button');
      await p.answer('accept');
      assert.equal(await p.text('#toast'), warning);
      assert.equal(await isError(p), true);
      await p.tick(11999);
      assert.equal(await p.visible('#toast'), true);
      await p.tick(1);
      assert.equal(await p.visible('#toast'), false);
    });
  });
});

describe('updates', () => {
  const status = (fields) => ({ enabled: true, currentVersion: '0.3.0', checking: false, installing: false, available: null, lastCheckedAt: null, error: null, ...fields });
  const available = { version: '0.4.0', notes: null, date: null };

  test('without an answer the row keeps its first text and shows no button', async () => {
    await withPage({ responders: { update_status: [{ error: 'no updater' }] } }, async (p) => {
      assert.equal(await p.text('#update-description'), 'Checking whether this build can update itself…');
      assert.equal(await p.visible('#check-updates'), false);
    });
  });

  test('the settings row and the notice follow the updater state', async () => {
    const cases = [
      [status({ enabled: false }), 'This build does not include updates. Install new versions from Cindral website.', false, null],
      [status({}), 'Version 0.3.0. Checks run at launch and every few hours.', true, null],
      [status({ lastCheckedAt: '2026-03-02T09:00:00Z' }), /^You are up to date \(0\.3\.0\)\. Last checked .+\.$/, true, null],
      [status({ error: 'The update server answered 500.' }), 'The last update check failed: The update server answered 500.', true, null],
      [status({ available }), 'Version 0.4.0 is available.', true, 'Version 0.4.0 is ready. You have 0.3.0.'],
    ];
    await withPage({ responders: { update_status: [{ result: status({}) }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      for (const [payload, description, button, notice] of cases) {
        await p.emit('update-state-changed', payload);
        const text = await p.text('#update-description');
        if (description instanceof RegExp) assert.match(text, description);
        else assert.equal(text, description);
        assert.equal(await p.visible('#check-updates'), button);
        assert.equal(await p.visible('#update-notice'), notice !== null);
        if (notice) assert.equal(await p.text('#update-message'), notice);
      }
      await p.screenshot('overview-update');
      await p.emit('update-state-changed', status({ available, installing: true }));
      assert.equal(await p.text('#update-message'), 'Installing 0.4.0…');
      assert.equal(await p.page.isDisabled('#install-update'), true);
      await p.emit('update-progress', { downloaded: 5242880, total: 10485760 });
      assert.equal(await p.text('#update-message'), 'Downloading 0.4.0: 5.0 MB of 10.0 MB…');
      await p.emit('update-state-changed', status({ checking: true }));
      assert.equal(await p.text('#check-updates'), 'Checking…');
      assert.equal(await p.page.isDisabled('#check-updates'), true);
    });
  });

  test('checking for updates reports the outcome', async () => {
    const responders = {
      update_status: [{ result: status({}) }],
      check_for_updates: [
        { result: status({ lastCheckedAt: '2026-03-02T09:00:00Z' }) },
        { result: status({ error: 'Timed out.' }) },
        { result: status({ available }) },
        { error: 'The updater is busy.' },
      ],
    };
    await withPage({ responders }, async (p) => {
      await p.page.click('.nav-item[data-view="settings"]');
      await p.page.click('#check-updates');
      assert.equal(await p.text('#toast'), 'You are up to date.');
      await p.page.click('#check-updates');
      assert.equal(await p.text('#toast'), 'Update check failed: Timed out.');
      assert.equal(await isError(p), true);
      await p.page.evaluate(() => { document.getElementById('toast').hidden = true; });
      await p.page.click('#check-updates');
      assert.equal(await p.visible('#toast'), false, 'the notice shows a found update');
      assert.equal(await p.text('#update-description'), 'Version 0.4.0 is available.');
      await p.page.click('#check-updates');
      assert.equal(await p.text('#toast'), 'The updater is busy.');
    });
  });

  test('installing asks first; a refusal reads the updater state again', async () => {
    const responders = { update_status: [{ result: status({ available }) }], install_update: [{ error: 'The update could not be verified.' }] };
    await withPage({ responders }, async (p) => {
      await p.page.click('#install-update');
      assert.equal(await p.text('#confirm-title'), 'Install the update?');
      assert.equal(await p.page.getAttribute('#confirm-accept', 'class'), 'button primary');
      assert.equal(await p.text('#confirm-accept'), 'Install and restart');
      await p.answer('cancel');
      assert.equal(await p.count('install_update'), 0);
      await p.page.click('#install-update');
      await p.answer('accept');
      assert.equal(await p.count('install_update'), 1);
      assert.equal(await p.text('#toast'), 'The update could not be verified.');
      assert.equal(await p.count('update_status'), 2);
    });
  });
});
