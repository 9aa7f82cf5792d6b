// The graphics and saved projects views: grouping, filters, sizes, lazily loaded previews drawn
// only as images, actions, and the project list.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectedSnapshot, usePages } from './harness.mjs';

const withPage = usePages();

const entry = (path, fields = {}) => {
  const slash = path.lastIndexOf('/');
  return {
    path,
    name: path.slice(slash + 1).replace(/\.svg$/, ''),
    folder: slash < 0 ? null : path.slice(0, slash),
    sizeBytes: 512,
    status: 'synced',
    reason: null,
    ...fields,
  };
};

const GRAPHICS = [
  entry('Star.svg', { sizeBytes: 2621440 }),
  entry('A/Bird.svg', { status: 'changed' }),
  entry('A/Cat.svg', { status: 'held', reason: 'Cat.svg has an embedded <image>; it was not uploaded.' }),
  entry('B/Dog.svg', { status: 'not_here', sizeBytes: null }),
  entry('B/Eel.svg', { status: 'too_large' }),
];

const DRAWING = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#f16a18"/></svg>';
const HOSTILE =
  '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" onload="top.document.title=\'owned\'">' +
  '<script>top.document.title="owned";window.parent.__ran=true</script><circle cx="20" cy="20" r="18" fill="#203d34"/></svg>';


const headings = (p) => p.page.$$eval('#graphic-grid .graphic-folder', (nodes) => nodes.map((n) => n.textContent));
const tileNames = (p) => p.page.$$eval('#graphic-grid .graphic-tile strong', (nodes) => nodes.map((n) => n.textContent));
const previewPaths = async (p) => (await p.calls('graphic_preview')).map((c) => c.args.path);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Intersection observers report on the browser's rendering steps, which run on real time even
// with the page's clock paused: let a few frames pass until the preview calls stop changing.
async function frames(p) {
  let last = -1;
  for (let round = 0; round < 40; round += 1) {
    await sleep(30);
    await p.tick(0);
    const now = await p.count('graphic_preview');
    if (now === last && round >= 3) return;
    last = now;
  }
}

describe('graphics view', () => {
  test('tiles are grouped by folder, with sizes, pills, notes and buttons', async () => {
    await withPage({ responders: { list_graphics: [{ result: GRAPHICS }], graphic_preview: [{ result: DRAWING }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      assert.equal(await p.count('list_graphics'), 1);
      assert.deepEqual(await headings(p), ['Top level', 'A', 'B']);
      assert.equal(await p.text('#graphics-page-summary'), '4 SVGs in /home/maker/Cindral');
      const counts = await p.page.$$eval('#graphic-filter .filter-chip', (chips) => chips.map((c) => `${c.dataset.filter}:${c.querySelector('span').textContent}`));
      assert.deepEqual(counts, ['all:5', 'synced:1', 'pending:1', 'attention:2', 'not_here:1']);

      const tiles = await p.page.$$eval('#graphic-grid .graphic-tile', (nodes) =>
        nodes.map((n) => ({
          absent: n.classList.contains('absent'),
          size: n.querySelector('.graphic-meta span').textContent,
          pill: n.querySelector('.status-pill').textContent,
          notes: [...n.querySelectorAll('.graphic-note')].map((x) => `${x.className}|${x.textContent}`),
          buttons: [...n.querySelectorAll('button')].map((b) => b.textContent),
        })),
      );
      assert.deepEqual(tiles[0], { absent: false, size: '2.5 MB', pill: 'Synced', notes: [], buttons: ['Open', 'Show in folder'] });
      assert.deepEqual(tiles[1].pill, 'Edited here');
      assert.deepEqual(tiles[2].notes, ['graphic-note error|Cat.svg has an embedded <image>; it was not uploaded.']);
      assert.equal(tiles[2].size, '1 KB');
      assert.deepEqual(tiles[3], {
        absent: true,
        size: 'In your Graphics Library',
        pill: 'Not on this computer',
        notes: ['graphic-note|Deleted from this computer. Download skipped on the Overview page brings it back.'],
        buttons: [],
      });
      assert.equal(await p.page.locator('#graphic-grid .graphic-tile.absent .graphic-actions').count(), 0);
      assert.equal(await p.page.locator('#graphic-grid .graphic-tile.absent .graphic-thumb').textContent(), 'SVG');
      await frames(p);
      assert.equal((await previewPaths(p)).includes('B/Dog.svg'), false, 'no preview for a graphic that is not here');
      await p.screenshot('graphics');
    });
  });

  test('filters and search narrow the tiles and their headings', async () => {
    await withPage({ responders: { list_graphics: [{ result: GRAPHICS }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await p.page.click('#graphic-filter [data-filter="attention"]');
      assert.deepEqual(await tileNames(p), ['Cat', 'Eel']);
      assert.deepEqual(await headings(p), ['A', 'B']);
      await p.page.click('#graphic-filter [data-filter="all"]');
      await p.page.fill('#graphic-search', ' b/ ');
      assert.deepEqual(await tileNames(p), ['Dog', 'Eel']);
      await p.page.fill('#graphic-search', 't');
      assert.deepEqual(await headings(p), ['Top level', 'A']);
      await p.page.fill('#graphic-search', 'zzz');
      assert.equal(await p.text('#graphic-grid'), 'No graphics match these filters.');
      // Choices survive a reload of the list.
      await p.page.click('.nav-item[data-view="graphics"]');
      assert.equal(await p.page.inputValue('#graphic-search'), 'zzz');
      assert.equal(await p.text('#graphic-grid'), 'No graphics match these filters.');
    });
  });

  test('empty, failing and off', async () => {
    await withPage({ snapshot: connectedSnapshot({ syncGraphics: false, platform: 'macos' }), responders: { list_graphics: [{ result: [] }, { error: 'The graphics folder <x> is missing.' }, { result: [entry('One.svg')] }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      assert.equal(await p.text('#graphic-grid'), 'No SVGs in the graphics folder yet. Add one here or to your Graphics Library on the website.');
      assert.equal(await p.text('#graphics-page-summary'), 'Graphics sync is off for this computer. Turn it on in Settings.');
      assert.equal(await p.visible('#graphics-page-open'), false);
      await p.page.click('#graphics-rescan');
      assert.equal(await p.text('#graphic-grid'), 'Could not read the graphics folder: The graphics folder <x> is missing.');
      await p.page.click('#graphics-rescan');
      assert.deepEqual(await p.page.$$eval('#graphic-grid button', (b) => b.map((x) => x.textContent)), ['Open', 'Show in Finder']);
    });
  });

  test('one list load at a time; "state-changed" reloads the list shown', async () => {
    await withPage({ responders: { list_graphics: [{ hold: true }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await p.page.click('.nav-item[data-view="graphics"]');
      await p.page.click('#graphics-rescan');
      assert.equal(await p.count('list_graphics'), 1);
      await p.settle('list_graphics', { result: GRAPHICS });
      await p.respond('list_graphics', { result: GRAPHICS });
      await p.page.click('.nav-item[data-view="graphics"]');
      assert.equal(await p.count('list_graphics'), 2, 'a press after the load reads again');
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.count('list_graphics'), 3);
      assert.equal(await p.count('app_snapshot'), 2);
    });
  });

  test('previews load only for tiles near the visible part, once per path and size', async () => {
    const many = Array.from({ length: 40 }, (_, i) => entry(`Shapes/Shape${String(i).padStart(2, '0')}.svg`));
    const responders = { list_graphics: [{ result: many }], graphic_preview: [{ result: DRAWING }] };
    await withPage({ viewport: { width: 1120, height: 760 }, responders }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await frames(p);
      const first = await previewPaths(p);
      assert.ok(first.length > 0 && first.length < 20, `only tiles near the window: ${first.length}`);
      assert.ok(first.includes('Shapes/Shape00.svg'));
      assert.equal(first.includes('Shapes/Shape39.svg'), false);
      assert.equal(await p.page.$eval('#graphic-grid .graphic-thumb img', (img) => img.src.startsWith('data:image/svg+xml;charset=utf-8,%3Csvg')), true);

      await p.page.$eval('#graphic-grid .graphic-tile:last-child', (n) => n.scrollIntoView());
      await frames(p);
      const after = await previewPaths(p);
      assert.ok(after.includes('Shapes/Shape39.svg'));
      assert.equal(new Set(after).size, after.length, 'each preview asked once');

      // A repaint draws from the cache.
      await p.page.fill('#graphic-search', 'shape');
      await frames(p);
      await p.page.locator('#graphic-grid .graphic-tile').first().scrollIntoViewIfNeeded();
      await frames(p);
      const all = await previewPaths(p);
      assert.equal(new Set(all).size, all.length, 'a repaint draws cached previews without asking again');
    });
  });

  test('the preview cache keeps the 200 most recently shown', async () => {
    const name = (i) => `Shape${String(i).padStart(3, '0')}`;
    const many = Array.from({ length: 201 }, (_, i) => entry(`${name(i)}.svg`));
    const responders = { list_graphics: [{ result: many }], graphic_preview: [{ result: DRAWING }] };
    // Tall enough that every tile is near the visible part at once.
    await withPage({ viewport: { width: 1120, height: 20000 }, responders }, async (p) => {
      const asked = async (i) => (await previewPaths(p)).filter((path) => path === `${name(i)}.svg`).length;
      await p.page.click('.nav-item[data-view="graphics"]');
      await frames(p);
      assert.equal(await p.count('graphic_preview'), 201);
      const show = async (i) => {
        await p.page.fill('#graphic-search', name(i));
        await frames(p);
      };
      await show(1);  // shown again: now the most recent
      await show(0);  // the first was dropped; asked again, and the least recently shown goes
      await show(1);
      await show(2);
      assert.equal(await asked(0), 2);
      assert.equal(await asked(1), 1, 'shown recently, so kept');
      assert.equal(await asked(2), 2, 'least recently shown, so dropped');
      assert.equal(await asked(200), 1);
    });
  });

  test('a preview without an answer shows "SVG" and is not asked again; a changed size is', async () => {
    const responders = { list_graphics: [{ result: [entry('Big.svg'), entry('Lost.svg')] }, { result: [entry('Big.svg'), entry('Lost.svg', { sizeBytes: 999 })] }], graphic_preview: [{ result: null }, { error: 'Gone.' }, { result: DRAWING }] };
    await withPage({ responders }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await frames(p);
      assert.deepEqual(await p.page.$$eval('#graphic-grid .graphic-thumb', (n) => n.map((x) => x.textContent)), ['SVG', 'SVG']);
      await p.page.click('#graphics-rescan');
      await frames(p);
      assert.deepEqual((await previewPaths(p)).sort(), ['Big.svg', 'Lost.svg', 'Lost.svg']);
      assert.equal(await p.page.locator('#graphic-grid .graphic-thumb img').count(), 1);
    });
  });

  test('an SVG with script inside is drawn as an image and runs nothing', async () => {
    const responders = { list_graphics: [{ result: [entry('Evil.svg')] }], graphic_preview: [{ result: HOSTILE }] };
    await withPage({ responders }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await frames(p);
      await p.page.waitForFunction(() => {
        const img = document.querySelector('#graphic-grid .graphic-thumb img');
        return img && img.complete;
      });
      assert.ok(await p.page.$eval('#graphic-grid .graphic-thumb img', (img) => img.naturalWidth > 0), 'the drawing shows');
      assert.equal(await p.page.title(), 'Cindral');
      assert.equal(await p.page.evaluate(() => window.__ran === true), false);
      assert.equal(await p.page.locator('#graphic-grid svg, #graphic-grid script').count(), 0);
    });
  });

  test('open and reveal; a refusal reports and reloads the list', async () => {
    const responders = { list_graphics: [{ result: [entry('A/One.svg')] }], reveal_graphic: [{ error: 'A/One.svg is no longer in the graphics folder.' }] };
    await withPage({ responders }, async (p) => {
      await p.page.click('.nav-item[data-view="graphics"]');
      await p.page.click('#graphic-grid button:text("Open")');
      assert.deepEqual((await p.calls('open_graphic'))[0].args, { path: 'A/One.svg' });
      assert.equal(await p.count('list_graphics'), 1);
      await p.page.click('#graphic-grid button:text("Show in folder")');
      assert.deepEqual((await p.calls('reveal_graphic'))[0].args, { path: 'A/One.svg' });
      assert.equal(await p.text('#toast'), 'A/One.svg is no longer in the graphics folder.');
      assert.equal(await p.count('list_graphics'), 2);
      await p.page.click('#graphics-page-open');
      assert.equal(await p.count('open_graphics_folder'), 1);
    });
  });
});

describe('saved projects view', () => {
  const PROJECTS = [
    { id: '6a0c7a52-5b0e-4c47-8a4b-5d0b8a6b2f01', title: 'Desk lamp', folder: 'Desk lamp', url: 'https://cindral.example/p/1', fileCount: 1, missing: 0 },
    { id: '6a0c7a52-5b0e-4c47-8a4b-5d0b8a6b2f02', title: 'Coasters <set>', folder: 'Coasters', url: 'https://cindral.example/p/2', fileCount: 5, missing: 2 },
  ];

  test('rows, subtitles, pills and buttons', async () => {
    const responders = { list_projects: [{ result: PROJECTS }], open_projects_folder: [{ result: null }, { error: 'That project folder is gone.' }, { result: null }] };
    await withPage({ responders }, async (p) => {
      await p.page.click('.nav-item[data-view="projects"]');
      const rows = await p.page.$$eval('#project-list .project-row', (nodes) =>
        nodes.map((n) => [...n.querySelectorAll('.font-row-main > *')].map((x) => x.textContent).concat(n.querySelector('.status-pill').textContent, n.querySelector('.status-pill').title)),
      );
      assert.deepEqual(rows, [
        ['Desk lamp', '1 file', 'Downloaded', ''],
        ['Coasters <set>', '5 files · folder "Coasters"', '2 to download', 'These files download on the next sync. Recent sync problems on the Overview page say why.'],
      ]);
      await p.screenshot('projects');
      await p.page.locator('#project-list .project-row').nth(1).locator('button:text("View on site")').click();
      assert.deepEqual((await p.calls('open_url'))[0].args, { url: 'https://cindral.example/p/2' });
      await p.page.locator('#project-list .project-row').nth(0).locator('button:text("Open folder")').click();
      assert.deepEqual((await p.calls('open_projects_folder'))[0].args, { id: PROJECTS[0].id });
      assert.equal(await p.count('list_projects'), 1);
      await p.page.locator('#project-list .project-row').nth(0).locator('button:text("Open folder")').click();
      assert.equal(await p.text('#toast'), 'That project folder is gone.');
      assert.equal(await p.count('list_projects'), 2, 'a refused open reloads the list');
      await p.page.click('#projects-page-open');
      assert.deepEqual((await p.calls('open_projects_folder')).at(-1).args, { id: null });
      await p.page.click('#projects-page-removed');
      assert.equal(await p.count('open_removed_projects'), 1);
    });
  });

  test('off, empty and failing lists', async () => {
    await withPage({ snapshot: connectedSnapshot({ syncProjects: false }) }, async (p) => {
      await p.page.click('.nav-item[data-view="projects"]');
      assert.equal(await p.text('#project-list'), 'Saved project downloads are off for this computer. Turn them on in Settings.');
      assert.equal(await p.count('list_projects'), 0);
    });
    await withPage({ responders: { list_projects: [{ result: [] }, { error: 'Could not read projects-state.json: <bad>' }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="projects"]');
      assert.equal(await p.text('#project-list'), 'No saved projects on this computer yet. Save a project on Cindral and it downloads here on the next sync.');
      await p.emit('state-changed');
      await p.tick(200);
      assert.equal(await p.text('#project-list'), 'Could not read your saved projects: Could not read projects-state.json: <bad>');
    });
  });

  test('an older project list never paints over a newer one', async () => {
    await withPage({ responders: { list_projects: [{ hold: true }] } }, async (p) => {
      await p.page.click('.nav-item[data-view="projects"]');
      await p.page.click('.nav-item[data-view="projects"]');
      await p.page.evaluate((list) => window.__fake.held.splice(1, 1)[0].resolve(list), PROJECTS);
      await p.page.evaluate(() => window.__fake.held.splice(0, 1)[0].resolve([]));
      await p.tick(0);
      assert.equal(await p.page.locator('#project-list .project-row').count(), 2);
    });
  });
});
