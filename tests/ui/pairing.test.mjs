// The connection card: starting a request, the poll loop and its pacing, and the browser return.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectedSnapshot, disconnectedSnapshot, usePages } from './harness.mjs';

const withPage = usePages();

const REQUEST = {
  pairingId: '0b7c1f0e-8c1b-4d47-9a59-3a8f1d2c9e11',
  code: 'KX7P-42QD',
  verificationUrl: 'https://cindral.example/pair?code=KX7P-42QD',
  expiresAt: '2026-03-02T10:10:00Z',
};
const pending = () => disconnectedSnapshot({ pendingPairing: REQUEST });


// Runs the clock `ms` forward and says how many polls were made meanwhile.
async function pollsAfter(p, ms) {
  const before = await p.count('poll_pairing');
  await p.tick(ms);
  return (await p.count('poll_pairing')) - before;
}

describe('connection card', () => {
  test('starting opens the browser, shows the code and paces the polls by their answers', async () => {
    const responders = {
      start_pairing: [{ result: REQUEST }],
      poll_pairing: [
        { result: { status: 'waiting', message: null, retryAfterMs: null } },
        { result: { status: 'retry', message: null, retryAfterMs: 2000 } },
        { result: { status: 'retry', message: null, retryAfterMs: null } },
        { result: { status: 'finalizing', message: null, retryAfterMs: null } },
        { result: { status: 'something-new', message: null, retryAfterMs: null } },
        { result: { status: 'waiting', message: null, retryAfterMs: null } },
      ],
    };
    await withPage({ snapshot: disconnectedSnapshot(), responders }, async (p) => {
      await p.page.click('#start-pairing');
      assert.deepEqual(await p.calls('open_url'), [{ command: 'open_url', args: { url: REQUEST.verificationUrl } }]);
      assert.equal(await p.text('#pairing-code'), 'KX7P-42QD');
      assert.equal(await p.visible('#pairing-active'), true);
      assert.equal(await p.visible('#pairing-idle'), false);
      await p.screenshot('pairing-active');

      assert.equal(await pollsAfter(p, 1599), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'first poll 1.6 s after the browser opened');
      assert.equal(await pollsAfter(p, 1599), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'waiting: 1.6 s');
      assert.equal(await p.text('#pairing-retry'), 'Having trouble reaching Cindral. Retrying automatically…');
      assert.equal(await p.visible('#pairing-retry'), true);
      assert.equal(await pollsAfter(p, 1999), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'retry: the given retryAfterMs');
      assert.equal(await pollsAfter(p, 3999), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'retry without a delay: 4 s');
      assert.equal(await p.visible('#pairing-retry'), false, 'finalizing clears the note');
      assert.equal(await pollsAfter(p, 499), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'finalizing: 0.5 s');
      assert.equal(await pollsAfter(p, 1599), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'an unknown status: 1.6 s');
    });
  });

  test('an approval paints the app section and says so', async () => {
    const responders = { poll_pairing: [{ result: { status: 'approved', message: null, retryAfterMs: null } }] };
    await withPage({ snapshot: pending(), responders }, async (p) => {
      await p.respond('app_snapshot', { result: connectedSnapshot() });
      await p.tick(350);
      assert.equal(await p.count('poll_pairing'), 1);
      assert.equal(await p.visible('#app-view'), true);
      assert.equal(await p.text('#toast'), 'This computer is connected to Cindral.');
      assert.equal(await pollsAfter(p, 10000), 0);
    });
  });

  test('an approval whose credential did not stick is reported and polls stop', async () => {
    const responders = { poll_pairing: [{ result: { status: 'approved', message: null, retryAfterMs: null } }] };
    await withPage({ snapshot: pending(), responders }, async (p) => {
      await p.tick(350);
      assert.equal(await p.text('#pairing-error-message'), 'The computer credential was not saved. Start over with a new code.');
      assert.equal(await pollsAfter(p, 10000), 0);
    });
  });

  test('a failed answer shows its sentence, or the default one, and no poll follows', async () => {
    for (const [message, shown] of [
      [null, 'The connection request could not be completed. Start over with a new code.'],
      ['This code has expired. <Start over>.', 'This code has expired. <Start over>.'],
    ]) {
      const responders = { poll_pairing: [{ result: { status: 'failed', message, retryAfterMs: null } }] };
      await withPage({ snapshot: pending(), responders }, async (p) => {
        await p.respond('app_snapshot', { result: disconnectedSnapshot() });
        await p.tick(350);
        assert.equal(await p.text('#pairing-error-message'), shown);
        assert.equal(await p.visible('#pairing-error'), true);
        assert.equal(await p.visible('#pairing-idle'), true, 'the dropped request shows the idle part');
        assert.equal(await pollsAfter(p, 10000), 0);
        if (message === null) await p.screenshot('pairing-failed');
      });
    }
  });

  test('a rejected poll shows the sentence and stops polling', async () => {
    const responders = { poll_pairing: [{ error: 'Could not reach Cindral. Check your internet connection and try again.' }] };
    await withPage({ snapshot: pending(), responders }, async (p) => {
      await p.tick(350);
      assert.equal(await p.text('#pairing-error-message'), 'Could not reach Cindral. Check your internet connection and try again.');
      assert.equal(await pollsAfter(p, 10000), 0);
    });
  });

  test('paints never restart a scheduled poll: five paints in a second make one poll at 350 ms', async () => {
    await withPage({ snapshot: pending() }, async (p) => {
      for (let i = 0; i < 3; i += 1) {
        await p.tick(100);
        await p.page.evaluate(() => refresh());
      }
      await p.tick(40);
      await p.page.evaluate(() => refresh());
      assert.equal(await p.count('app_snapshot'), 5);
      assert.equal(await p.count('poll_pairing'), 0, 'nothing before 350 ms');
      assert.equal(await pollsAfter(p, 10), 1, 'one poll 350 ms after the first paint');
      await p.tick(50);
      assert.equal(await p.count('poll_pairing'), 1);
    });
  });

  test('the browser return polls at once, but never beside a running poll', async () => {
    const responders = { poll_pairing: [{ hold: true }] };
    await withPage({ snapshot: pending(), responders }, async (p) => {
      await p.emit('pairing-returned');
      assert.equal(await p.count('poll_pairing'), 1, 'at once');
      await p.emit('pairing-returned');
      await p.tick(1000);
      assert.equal(await p.count('poll_pairing'), 1, 'no second call while one runs');
      await p.settle('poll_pairing', { result: { status: 'waiting', message: null, retryAfterMs: null } });
      assert.equal(await pollsAfter(p, 1600), 1);
    });
  });

  test('"Start over" cancels the scheduled poll and polls 1.6 s after the browser opened', async () => {
    const responders = { start_pairing: [{ result: { ...REQUEST, code: 'NEW1-CODE' } }] };
    await withPage({ snapshot: pending(), responders }, async (p) => {
      await p.tick(200);
      await p.page.click('#open-pairing');
      assert.equal(await p.text('#pairing-code'), 'NEW1-CODE');
      assert.equal(await p.page.isDisabled('#open-pairing'), false);
      assert.equal(await pollsAfter(p, 1599), 0, 'the poll due at 350 ms was cancelled');
      assert.equal(await pollsAfter(p, 1), 1);
    });
  });

  test('a poll still running when "Start over" is pressed neither fails nor stops the new request', async () => {
    for (const late of [
      { result: { status: 'failed', message: 'Cindral refused this connection request.', retryAfterMs: null } },
      { error: 'Could not reach Cindral.' },
    ]) {
      const responders = { start_pairing: [{ result: { ...REQUEST, code: 'NEW1-CODE' } }], poll_pairing: [{ hold: true }] };
      await withPage({ snapshot: pending(), responders }, async (p) => {
        await p.tick(350);
        assert.equal(await p.count('poll_pairing'), 1, 'the first poll runs');
        await p.page.click('#open-pairing');
        assert.equal(await p.text('#pairing-code'), 'NEW1-CODE');
        // The new request's first poll comes due while the old one still runs.
        await p.tick(1600);
        assert.equal(await p.count('poll_pairing'), 1, 'never two polls at once');
        await p.respond('poll_pairing', { result: { status: 'waiting', message: null, retryAfterMs: null } });
        await p.settle('poll_pairing', late);
        await p.tick(0);
        assert.equal(await p.visible('#pairing-error'), false, 'the replaced request reports nothing');
        assert.equal(await pollsAfter(p, 1600), 1, 'the new request is polled');
        assert.equal(await pollsAfter(p, 1600), 1);
      });
    }
  });

  test('a browser that cannot be opened: the card gives the address to open elsewhere and polls go on', async () => {
    const systemText = 'Operation not supported';
    const responders = {
      start_pairing: [{ result: REQUEST }, { result: { ...REQUEST, code: 'NEW1-CODE', verificationUrl: 'https://cindral.example/pair?code=NEW1-CODE' } }],
      open_url: [{ error: systemText }, { error: systemText }],
      poll_pairing: [
        { result: { status: 'waiting', message: null, retryAfterMs: null } },
        { result: { status: 'waiting', message: null, retryAfterMs: null } },
        { result: { status: 'approved', message: null, retryAfterMs: null } },
      ],
    };
    await withPage({ snapshot: disconnectedSnapshot(), responders }, async (p) => {
      await p.page.click('#start-pairing');
      assert.equal(await p.text('#pairing-code'), 'KX7P-42QD');
      assert.equal(await p.visible('#pairing-browser'), true);
      assert.match(await p.text('#pairing-browser p'), /^The browser could not be opened\./);
      assert.equal(await p.text('#pairing-address'), REQUEST.verificationUrl);
      assert.equal(await p.visible('#pairing-error'), false, 'no error box');
      assert.ok(!(await p.page.textContent('#pairing-view')).includes(systemText), 'the system text stays off the card');
      await p.screenshot('pairing-no-browser');
      assert.equal(await pollsAfter(p, 1599), 0);
      assert.equal(await pollsAfter(p, 1), 1, 'polls start with the request');
      assert.equal(await pollsAfter(p, 1600), 1);

      // "Start over" fails to open the browser the same way and keeps polling its new request.
      await p.page.click('#open-pairing');
      assert.equal(await p.text('#pairing-code'), 'NEW1-CODE');
      assert.equal(await p.text('#pairing-address'), 'https://cindral.example/pair?code=NEW1-CODE');
      assert.equal(await p.page.isDisabled('#open-pairing'), false);
      await p.respond('app_snapshot', { result: connectedSnapshot() });
      assert.equal(await pollsAfter(p, 1600), 1);
      assert.equal(await p.visible('#app-view'), true, 'an approval from another browser connects');
    });
  });

  test('the address can be copied, and a browser that opens shows no address', async () => {
    const responders = { start_pairing: [{ result: REQUEST }, { result: REQUEST }], open_url: [{ error: 'Operation not supported' }, { result: null }] };
    await withPage({ snapshot: disconnectedSnapshot(), responders }, async (p) => {
      await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await p.page.click('#start-pairing');
      await p.page.click('#copy-pairing-address');
      assert.equal(await p.textOnceSettled('#toast', 'Address copied to the clipboard.'), 'Address copied to the clipboard.');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), REQUEST.verificationUrl);
      await p.page.click('#open-pairing');
      assert.equal(await p.visible('#pairing-browser'), false);
    });
  });

  test('a rejected start shows the sentence and enables the button again', async () => {
    const responders = { start_pairing: [{ error: 'Cindral is busy. Try again in a minute.' }] };
    await withPage({ snapshot: disconnectedSnapshot(), responders }, async (p) => {
      await p.page.click('#start-pairing');
      assert.equal(await p.text('#pairing-error-message'), 'Cindral is busy. Try again in a minute.');
      assert.equal(await p.page.isDisabled('#start-pairing'), false);
      assert.equal(await p.visible('#pairing-idle'), true);
    });
  });

  test('the connection notice shows on the idle card and a successful start hides it', async () => {
    const notice = 'This computer was disconnected from Cindral. Reconnect it to resume syncing.';
    await withPage({ snapshot: disconnectedSnapshot({ connectionNotice: notice }), responders: { start_pairing: [{ result: REQUEST }] } }, async (p) => {
      assert.equal(await p.text('#connection-notice-message'), notice);
      assert.equal(await p.visible('#connection-notice'), true);
      await p.screenshot('pairing-notice');
      await p.page.click('#start-pairing');
      assert.equal(await p.visible('#connection-notice'), false);
    });
  });
});
