// The embedded page in the real WebKit window under the virtual display, answered by the real
// commands against the fake service: cindral-page-smoke has the page connect the computer (start,
// the verification page approved, the polls reaching "approved", the connected paint), sends a
// sync's events, then copies the diagnostics and answers the confirmation dialog; the page must
// get there with no script error, no unknown command and no refusal of the window's security
// policy, which smoke-watch.js reports through the bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

const program = process.env.CINDRAL_PAGE_SMOKE;

// Runs the program in a fresh home until it ends; the deadline only ends a run that already failed.
function run() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'cindral-page-smoke-'));
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: runtime,
  };
  return new Promise((resolve) => {
    const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const deadline = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('close', (code, signal) => {
      clearTimeout(deadline);
      fs.rmSync(home, { recursive: true, force: true });
      resolve({ code, signal, output });
    });
  });
}

test('the page runs in the real window with no script error', { skip: !process.env.DISPLAY && 'needs a display' }, async () => {
  assert.ok(program, 'CINDRAL_PAGE_SMOKE names the smoke program');
  const { code, signal, output } = await run();
  const calls = output.split('\n').filter((line) => line.startsWith('CALL ')).map((line) => line.slice(5));
  assert.equal(code, 0, `exit ${code} ${signal}\n${output}`);
  assert.ok(output.includes('SMOKE DONE'), output);
  assert.ok(calls.filter((c) => c === 'app_snapshot').length >= 3, output);
  for (const command of ['start_pairing', 'open_url', 'poll_pairing', 'update_status']) {
    assert.ok(calls.includes(command), `${command} was called\n${output}`);
  }
  assert.ok(calls.indexOf('start_pairing') < calls.indexOf('open_url'), output);
  assert.ok(calls.indexOf('open_url') < calls.indexOf('poll_pairing'), output);
  assert.match(output, /^OPEN http:\/\/127\.0\.0\.1:\d+\/desktop\/connect\?code=/m);
  assert.ok(output.includes('\nAPPROVED\n'), output);
  assert.ok(output.includes('\nCONNECTED <b>Smoke</b> test\n'), output);
  assert.ok(!/not found/.test(output), `no command was unknown\n${output}`);
  assert.ok(!output.includes('REJECTED '), `no command was rejected\n${output}`);
  const results = Object.fromEntries(output.split('\n').filter((line) => line.startsWith('RESULT ')).map((line) => {
    const { name, value } = JSON.parse(line.slice(7));
    return [name, value];
  }));
  assert.deepEqual(results, {
    device: '<b>Smoke</b> test',
    copy: 'Diagnostics copied to the clipboard.',
    accept: 'true',
    cancel: 'false',
    graphic: 'Shapes/Smoke Star.svg 40x20',
  }, output);
  assert.ok(calls.includes('list_graphics') && calls.includes('graphic_preview'), output);
  // The real report reached the clipboard: read back with xclip.
  const clip = output.split('\n').find((line) => line.startsWith('CLIPBOARD '));
  assert.ok(clip, output);
  const copied = JSON.parse(clip.slice(10));
  assert.match(copied, /^Cindral Desktop \d+\.\d+\.\d+\nGenerated: /, copied);
  assert.match(copied, /\nConnected: yes {3}/, copied);
  assert.match(copied, /\n== Log \(last \d+ lines of ~\/state\/com\.cindral\.desktop\/logs\) ==\n/, copied);
  assert.ok(calls.includes('diagnostics_text'), output);
  const errors = output.split('\n').filter((line) => line.startsWith('PAGE-ERROR '));
  assert.deepEqual(errors, [], 'no script error, unhandled rejection or policy refusal');
});
