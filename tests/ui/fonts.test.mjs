// The fonts view: list, filters and search, selection, favourites, sync all, removal, the live
// upload states and the upload panel.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectedSnapshot, usePages } from './harness.mjs';

const withPage = usePages();

const sha = (c) => c.repeat(64);
const font = (fields) => ({
  fileName: 'x.otf',
  familyName: null,
  styleName: null,
  fullName: null,
  postscriptName: null,
  familyNames: [],
  faceCount: 1,
  format: 'otf',
  sizeBytes: 40960,
  sha256: sha('0'),
  selectedForSync: false,
  inCdv: false,
  favorite: false,
  ...fields,
});

const FONTS = [
  font({ sha256: sha('a'), fileName: 'Zephyr-Regular.otf', familyName: 'Zephyr', styleName: 'Regular', selectedForSync: true, inCdv: true }),
  font({ sha256: sha('b'), fileName: 'Brisk.ttf', familyName: 'Brisk', styleName: 'Bold', format: 'ttf', selectedForSync: true }),
  font({ sha256: sha('c'), fileName: 'élan.ttf', familyName: 'Élan', favorite: true, format: 'ttf', sizeBytes: 300 }),
  font({ sha256: sha('d'), fileName: 'Family.ttc', familyName: 'Anchor', familyNames: ['A', 'B', 'C', 'D'], faceCount: 5, format: 'ttc' }),
  font({ sha256: sha('e'), fileName: 'Mono.otf', familyName: 'mono <b>', postscriptName: 'MonoPS' }),
];

const MANAGED = [
  { fontId: '1', sha256: sha('f'), fileName: 'Kept.otf', familyName: 'Kept', styleName: 'Regular', familyNames: ['Kept'], sizeBytes: 2048, installedAt: '2026-03-01T00:00:00Z', missing: false, inCatalog: true },
  { fontId: '2', sha256: sha('9'), fileName: 'Gone.otf', familyName: 'Gone', styleName: null, familyNames: [], sizeBytes: 100, installedAt: '2026-03-01T00:00:00Z', missing: true, inCatalog: true },
  { fontId: '3', sha256: sha('8'), fileName: 'Leaving.otf', familyName: 'Leaving', styleName: null, familyNames: ['Leaving', 'Leaving Two'], sizeBytes: 4096, installedAt: '2026-03-01T00:00:00Z', missing: false, inCatalog: false },
];

const fontsSnapshot = (overrides = {}) =>
  connectedSnapshot({ localFonts: FONTS, localFontCount: FONTS.length, managedFonts: MANAGED, managedFontCount: 3, remoteFontCount: 4, ...overrides });

// Opens the page on the fonts view.
function withFonts(options, body) {
  return withPage({ snapshot: fontsSnapshot(), ...options }, async (p) => {
    await p.page.click('.nav-item[data-view="fonts"]');
    await body(p);
  });
}

const rowNames = (p, list = '#font-list') => p.page.$$eval(`${list} .font-row strong`, (nodes) => nodes.map((n) => n.textContent));
const row = (p, c) => p.page.locator(`#font-list .font-row[data-sha="${sha(c)}"]`);
const chipCounts = (p) => p.page.$$eval('#status-filter .filter-chip', (chips) => chips.map((c) => `${c.dataset.filter}:${c.querySelector('span').textContent}`));

describe('font list', () => {
  test('rows, order, details and chip counts', async () => {
    await withFonts({}, async (p) => {
      assert.deepEqual(await rowNames(p), ['Zephyr', 'Anchor', 'Brisk', 'Élan', 'mono <b>'], 'catalog fonts first, then by name');
      assert.deepEqual(await chipCounts(p), ['all:5', 'catalog:1', 'pending:1', 'failed:0', 'local:3']);
      assert.equal(await row(p, 'd').locator('.font-subtitle').textContent(), 'A, B, C… (5 faces)');
      assert.equal(await row(p, 'd').locator('.font-meta').textContent(), 'TTC · 5 faces · 40 KB');
      assert.equal(await row(p, 'c').locator('.font-meta').textContent(), 'TTF · 1 KB');
      assert.equal(await row(p, 'b').locator('.font-subtitle').textContent(), 'Bold · Brisk.ttf');
      assert.equal(await row(p, 'e').locator('b').count(), 0, 'a name is text');
      assert.equal(await row(p, 'a').locator('.font-status').textContent(), 'In catalog');
      assert.equal(await row(p, 'a').locator('.font-select').isDisabled(), true);
      assert.equal(await row(p, 'a').locator('.remove-button').isVisible(), true);
      assert.equal(await row(p, 'b').locator('.font-status').textContent(), 'Selected');
      assert.equal(await row(p, 'b').locator('.remove-button').isVisible(), false);
      assert.equal(await row(p, 'c').locator('.font-status').textContent(), 'Local only');
      assert.doesNotMatch(await row(p, 'c').getAttribute('class'), /selected/);
      assert.equal(await row(p, 'c').locator('.favorite-button').getAttribute('aria-pressed'), 'true');
      assert.equal(await p.text('#favorite-count'), '1');
      assert.equal(await p.text('#font-selection-summary'), '4 in Cindral · 1 waiting to upload · 10 velnor plan limit');
      assert.equal(await p.page.$eval('#font-meter-fill', (n) => n.style.width), '50%');
      assert.deepEqual(await rowNames(p, '#managed-font-list'), ['Kept', 'Gone', 'Leaving']);
      await p.screenshot('fonts');
    });
  });

  test('installed fonts: pills, tooltips and removal buttons', async () => {
    await withFonts({}, async (p) => {
      const rows = await p.page.$$eval('#managed-font-list .font-row', (nodes) =>
        nodes.map((n) => [n.querySelector('.status-pill').textContent, n.querySelector('.status-pill').className, n.querySelector('.status-pill').title, Boolean(n.querySelector('.remove-button')), n.querySelector('.font-subtitle').textContent]),
      );
      assert.deepEqual(rows, [
        ['In catalog', 'status-pill synced font-status', '', true, 'Regular · Kept.otf'],
        ['Missing', 'status-pill pending font-status', 'The file is gone from this computer. The next sync installs it again.', true, 'Gone.otf'],
        ['Removing', 'status-pill pending font-status', 'No longer in your catalog. The next sync deletes it from this computer.', false, 'Leaving, Leaving Two (2 faces)'],
      ]);
    });
  });

  test('search, favourites and status filters', async () => {
    await withFonts({}, async (p) => {
      const cases = [
        ['ÉLAN', ['Élan'], []],
        ['  monops ', ['mono <b>'], []],
        ['leaving two', [], ['Leaving']],
        ['', ['Zephyr', 'Anchor', 'Brisk', 'Élan', 'mono <b>'], ['Kept', 'Gone', 'Leaving']],
      ];
      for (const [query, fonts, managed] of cases) {
        await p.page.fill('#font-search', query);
        assert.deepEqual(await rowNames(p), fonts, `fonts for "${query}"`);
        assert.deepEqual(await rowNames(p, '#managed-font-list'), managed, `installed fonts for "${query}"`);
      }
      await p.page.fill('#font-search', 'nothing like it');
      assert.equal(await p.text('#font-list'), 'No fonts match these filters.');
      assert.equal(await p.visible('#managed-fonts-section'), true, 'shown although no row matches');
      await p.page.fill('#font-search', '');

      await p.page.click('#favorites-filter');
      assert.equal(await p.page.getAttribute('#favorites-filter', 'aria-pressed'), 'true');
      assert.deepEqual(await rowNames(p), ['Élan']);
      assert.equal(await p.visible('#managed-fonts-section'), false);
      await p.page.click('#favorites-filter');

      for (const [filter, names] of [['catalog', ['Zephyr']], ['pending', ['Brisk']], ['failed', []], ['local', ['Anchor', 'Élan', 'mono <b>']], ['all', ['Zephyr', 'Anchor', 'Brisk', 'Élan', 'mono <b>']]]) {
        await p.page.click(`#status-filter [data-filter="${filter}"]`);
        assert.deepEqual(await rowNames(p), names, filter);
        assert.deepEqual(await p.page.$$eval('#status-filter .active', (n) => n.map((c) => c.dataset.filter)), [filter]);
      }
      // The choices survive a paint.
      await p.page.fill('#font-search', 'brisk');
      await p.emit('state-changed');
      await p.tick(200);
      assert.deepEqual(await rowNames(p), ['Brisk']);
    });
  });

  test('empty folder and an empty plan', async () => {
    await withFonts({ snapshot: fontsSnapshot({ localFonts: [], managedFonts: [], remoteFontCount: 0, entitlements: { tier: 'free', maxFonts: 0, maxDesktopDevices: 1, maxFontFileBytes: 0, storageMB: 0 } }) }, async (p) => {
      assert.equal(await p.text('#font-list'), 'No user-installed fonts were found.');
      assert.equal(await p.visible('#managed-fonts-section'), false);
      assert.equal(await p.text('#font-selection-summary'), '0 in Cindral · 0 waiting to upload · 0 free plan limit');
      assert.equal(await p.page.$eval('#font-meter-fill', (n) => n.style.width), '0%');
    });
  });
});

test('long names and paths stay on one line and end in an ellipsis', async () => {
  const long = 'Extraordinarily Long Display Family Name '.repeat(6);
  const snapshot = fontsSnapshot({
    localFonts: [font({ sha256: sha('a'), familyName: long, fileName: `${long}.otf` })],
    graphicsFolder: `/home/maker/${'very-deep-folder/'.repeat(20)}Cindral`,
  });
  await withPage({ snapshot }, async (p) => {
    const overflow = (selector) =>
      p.page.$eval(selector, (n) => [getComputedStyle(n).textOverflow, getComputedStyle(n).whiteSpace, n.scrollWidth > n.clientWidth]);
    assert.deepEqual(await overflow('#graphics-folder'), ['ellipsis', 'nowrap', true]);
    await p.page.click('.nav-item[data-view="fonts"]');
    assert.deepEqual(await overflow('#font-list .font-row strong'), ['ellipsis', 'nowrap', true]);
    const widths = await p.page.$eval('#font-list', (list) => [list.clientWidth, list.querySelector('.font-row').offsetWidth]);
    assert.equal(widths[1], widths[0], 'the row keeps the width of the list');
  });
});

describe('font actions', () => {
  test('ticking a font asks the core; a refusal puts the tick back with its sentence', async () => {
    const limit = 'Your Velnor plan allows 10 fonts in your catalog. Remove one first.';
    await withFonts({ responders: { set_font_sync_selection: [{ result: { selected: true } }, { error: limit }, { result: { selected: false } }] } }, async (p) => {
      await row(p, 'c').locator('.font-select').click();
      assert.deepEqual((await p.calls('set_font_sync_selection')).map((c) => c.args), [{ sha256: sha('c'), selected: true }]);
      assert.equal(await p.text('#toast'), 'Élan will be added in a few seconds.');
      assert.equal(await p.count('app_snapshot'), 2);

      await row(p, 'e').locator('.font-select').click();
      assert.equal(await p.text('#toast'), limit);
      assert.match(await p.page.getAttribute('#toast', 'class'), /error/);
      assert.equal(await row(p, 'e').locator('.font-select').isChecked(), false);
      assert.equal(await row(p, 'e').locator('.font-select').isDisabled(), false);
      assert.equal(await p.count('app_snapshot'), 3);

      await row(p, 'b').locator('.font-select').click();
      assert.deepEqual((await p.calls('set_font_sync_selection')).at(-1).args, { sha256: sha('b'), selected: false });
      assert.equal(await p.text('#toast'), 'Brisk will stay local.');
    });
  });

  test('a favourite asks for the opposite state; a refusal reads nothing', async () => {
    await withFonts({ responders: { set_font_favorite: [{ result: {} }, { error: 'Cindral refused an invalid font favorite.' }] } }, async (p) => {
      await row(p, 'c').locator('.favorite-button').click();
      assert.deepEqual((await p.calls('set_font_favorite'))[0].args, { sha256: sha('c'), favorite: false });
      assert.equal(await p.count('app_snapshot'), 2);
      await row(p, 'b').locator('.favorite-button').click();
      assert.deepEqual((await p.calls('set_font_favorite'))[1].args, { sha256: sha('b'), favorite: true });
      assert.equal(await p.text('#toast'), 'Cindral refused an invalid font favorite.');
      assert.equal(await p.count('app_snapshot'), 2);
    });
  });

  test('"Sync all fonts" asks first; declining sends nothing', async () => {
    await withFonts({}, async (p) => {
      const tip = 'Upload every user-installed font, including ones you add later. Uncheck a font to leave it out.';
      const labelTitle = () => p.page.$eval('#sync-all-fonts', (box) => box.closest('label').getAttribute('title'));
      assert.equal(await labelTitle(), tip);
      await p.page.click('#sync-all-fonts');
      assert.equal(await p.text('#confirm-title'), 'Sync all fonts?');
      assert.match(await p.text('#confirm-message'), /later\.\n\nOnly do this/);
      // The pointer still rests on the control; its tooltip must not stand over the dialog.
      assert.equal(await labelTitle(), null, 'no tooltip while the dialog is open');
      await p.screenshot('fonts-sync-all-confirm');
      await p.answer('cancel');
      assert.equal(await labelTitle(), tip, 'the tooltip is back once the dialog has closed');
      assert.equal(await p.page.isChecked('#sync-all-fonts'), false);
      assert.equal(await p.count('set_sync_all_fonts'), 0);
      assert.equal(await p.count('app_snapshot'), 1);

      await p.page.click('#sync-all-fonts');
      await p.answer('accept');
      assert.deepEqual((await p.calls('set_sync_all_fonts'))[0].args, { enabled: true });
      assert.equal(await p.text('#toast'), 'All fonts will be added to Cindral.');
      assert.equal(await p.count('app_snapshot'), 2);
    });
  });

  test('switching "Sync all fonts" off asks nothing; a refusal puts it back', async () => {
    await withFonts({ snapshot: fontsSnapshot({ syncAllFonts: true }), responders: { set_sync_all_fonts: [{ error: 'Could not write config.json: disk full' }] } }, async (p) => {
      assert.equal(await p.text('#font-selection-hint'), 'Every font here uploads automatically, including new ones. Uncheck a font to leave it out.');
      await p.respond('app_snapshot', { error: 'still broken' });
      await p.page.click('#sync-all-fonts');
      assert.deepEqual((await p.calls('set_sync_all_fonts'))[0].args, { enabled: false });
      assert.equal(await p.page.isChecked('#sync-all-fonts'), true);
      assert.equal(await p.text('#toast'), 'Could not write config.json: disk full');
    });
  });

  test('removing from the catalog confirms, then reports the pending cleanup for 9 s', async () => {
    await withFonts({ responders: { remove_font_from_catalog: [{ result: { pendingCleanup: true, message: null } }, { result: { pendingCleanup: false, message: null } }] } }, async (p) => {
      await row(p, 'a').locator('.remove-button').click();
      assert.equal(await p.text('#confirm-title'), 'Remove "Zephyr" from your online catalog?');
      assert.equal(await p.text('#confirm-message'), 'Your other computers will drop their copies on their next sync. The file on this computer stays.');
      assert.equal(await p.page.getAttribute('#confirm-accept', 'class'), 'button danger');
      await p.answer('accept');
      assert.deepEqual((await p.calls('remove_font_from_catalog'))[0].args, { sha256: sha('a') });
      assert.equal(await p.text('#toast'), 'Zephyr was removed from your catalog. Its storage cleanup is still pending and will finish automatically.');
      await p.tick(8999);
      assert.equal(await p.visible('#toast'), true);
      await p.tick(1);
      assert.equal(await p.visible('#toast'), false);

      await p.page.locator('#managed-font-list .remove-button').first().click();
      assert.equal(await p.text('#confirm-message'), 'It will also be deleted from this computer and from your other computers on their next sync.');
      await p.answer('accept');
      assert.equal(await p.text('#toast'), 'Kept was removed from your catalog.');

      await row(p, 'a').locator('.remove-button').click();
      await p.answer('escape');
      assert.equal(await p.count('remove_font_from_catalog'), 2, 'Cancel removes nothing');
    });
  });
});

describe('live uploads', () => {
  test('an uploaded event moves the row to the catalog at once', async () => {
    await withFonts({}, async (p) => {
      await p.emit('sync-started', { trigger: 'manual' });
      await p.emit('sync-font', { sha256: sha('b'), fileName: 'Brisk.ttf', status: 'uploaded', message: null, resumeInSeconds: null });
      assert.equal(await row(p, 'b').locator('.font-status').textContent(), 'In catalog');
      assert.equal(await row(p, 'b').locator('.remove-button').isVisible(), false, 'not removable before the snapshot says so');
      assert.equal(await p.text('#font-selection-summary'), '5 in Cindral · 0 waiting to upload · 10 velnor plan limit');
      assert.deepEqual(await chipCounts(p), ['all:5', 'catalog:2', 'pending:0', 'failed:0', 'local:3']);
    });
  });

  test('with a filter, an event takes the row out within 700 ms; bursts repaint once', async () => {
    await withFonts({}, async (p) => {
      await p.page.click('#status-filter [data-filter="pending"]');
      await p.page.evaluate(() => {
        window.__renders = 0;
        const original = window.renderFonts;
        window.renderFonts = (...args) => {
          window.__renders += 1;
          return original(...args);
        };
      });
      for (const status of ['uploading', 'uploaded', 'uploaded']) {
        await p.emit('sync-font', { sha256: sha('b'), fileName: 'Brisk.ttf', status, message: null, resumeInSeconds: null });
      }
      assert.deepEqual(await rowNames(p), ['Brisk']);
      await p.tick(699);
      assert.deepEqual(await rowNames(p), ['Brisk']);
      await p.tick(1);
      assert.equal(await p.page.evaluate(() => window.__renders), 1);
      assert.equal(await p.text('#font-list'), 'No fonts match these filters.');
    });
  });

  test('a failure shows its message on the row; "Selected" reads "Queued" while a sync runs', async () => {
    await withFonts({}, async (p) => {
      await p.emit('sync-started', { trigger: 'auto' });
      await p.tick(700);
      assert.equal(await row(p, 'b').locator('.font-status').textContent(), 'Queued');
      await p.emit('sync-font', { sha256: sha('b'), fileName: 'Brisk.ttf', status: 'failed', message: 'Brisk.ttf is larger than your plan allows.', resumeInSeconds: null });
      const status = row(p, 'b').locator('.font-status');
      assert.equal(await status.textContent(), 'Failed');
      assert.equal(await status.getAttribute('title'), 'Brisk.ttf is larger than your plan allows.');
      assert.equal(await row(p, 'b').locator('.font-error-text').textContent(), 'Brisk.ttf is larger than your plan allows.');
      await p.emit('sync-finished', { report: { uploaded: 0, installed: 0, removed: 0, failed: 1 }, error: null });
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await row(p, 'b').locator('.font-status').textContent(), 'Failed', 'kept after the run');
      await p.screenshot('fonts-failed');
    });
  });

  test('the upload panel: pause countdown, estimate, finish and hand-over', async () => {
    await withFonts({}, async (p) => {
      await p.emit('sync-started', { trigger: 'manual' });
      assert.equal(await p.visible('#upload-progress'), false);
      await p.emit('sync-progress', { phase: 'uploading', done: 0, total: 10 });
      assert.equal(await p.visible('#upload-progress'), true);
      assert.equal(await p.text('#upload-progress-count'), '0 of 10');
      await p.emit('sync-font', { sha256: sha('b'), fileName: 'Brisk.ttf', status: 'uploading', message: null, resumeInSeconds: null });
      assert.equal(await p.text('#upload-progress-detail'), 'Now: Brisk.ttf · 0 uploaded');
      assert.equal(await row(p, 'b').locator('.font-status').getAttribute('class'), 'font-status status-pill uploading');

      await p.emit('sync-font', { sha256: sha('1'), fileName: 'One.otf', status: 'waiting', message: null, resumeInSeconds: 12 });
      assert.equal(await p.text('#upload-progress-detail'), 'Taking a short break between batches · continuing in 12 sec · 0 uploaded');
      await p.tick(1000);
      assert.equal(await p.text('#upload-progress-detail'), 'Taking a short break between batches · continuing in 11 sec · 0 uploaded');
      await p.emit('sync-font', { sha256: sha('1'), fileName: 'One.otf', status: 'uploading', message: null, resumeInSeconds: null });
      assert.equal(await p.text('#upload-progress-detail'), 'Now: One.otf · 0 uploaded');

      for (const c of ['1', '2', '3']) {
        await p.emit('sync-font', { sha256: sha(c), fileName: `${c}.otf`, status: 'uploaded', message: null, resumeInSeconds: null });
      }
      await p.emit('sync-font', { sha256: sha('4'), fileName: '4.otf', status: 'failed', message: 'Too big.', resumeInSeconds: null });
      await p.tick(19000);
      // Four of ten finished 20 s after the run began.
      assert.equal(await p.text('#upload-progress-detail'), 'Now: One.otf · about 30 sec left · 3 uploaded · 1 failed (filter by Failed to see why)');
      assert.equal(await p.text('#upload-progress-count'), '4 of 10');
      assert.equal(await p.page.$eval('#upload-progress-fill', (n) => n.style.width), '40%');
      await p.screenshot('fonts-uploading');

      await p.emit('sync-finished', { report: { uploaded: 3, installed: 0, removed: 0, failed: 1 }, error: null });
      assert.equal(await p.text('#upload-progress-label'), 'Upload finished');
      assert.equal(await p.text('#upload-progress-detail'), '3 uploaded · 1 failed (filter by Failed to see why)');
      await p.tick(10000);
      // A new run within the 15 s takes over; the old timer leaves it alone.
      await p.emit('sync-started', { trigger: 'manual' });
      assert.equal(await p.visible('#upload-progress'), false);
      await p.emit('sync-progress', { phase: 'uploading', done: 0, total: 2 });
      await p.tick(6000);
      assert.equal(await p.visible('#upload-progress'), true);
      assert.equal(await p.text('#upload-progress-count'), '0 of 2');
      await p.emit('sync-finished', { report: { uploaded: 0, installed: 0, removed: 0, failed: 0 }, error: null });
      await p.tick(14999);
      assert.equal(await p.visible('#upload-progress'), true);
      await p.tick(1);
      assert.equal(await p.visible('#upload-progress'), false);
    });
  });

  test('formatDuration', async () => {
    await withFonts({}, async (p) => {
      const cases = [[0.2, '1 sec'], [59.4, '59 sec'], [90, '2 min'], [3600, '1 hr 0 min'], [5430, '1 hr 31 min']];
      for (const [seconds, text] of cases) {
        assert.equal(await p.page.evaluate((s) => formatDuration(s), seconds), text);
      }
    });
  });
});
