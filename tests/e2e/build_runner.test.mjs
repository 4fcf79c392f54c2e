// Builds through the real program's bridge: a fake build script beside a copy of the program,
// the fake sudo first on PATH. A build runs to "build:complete" with "success"; a cancelled long
// build ends with "Build cancelled by user", followed by the cleanup's log entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fixturesDir, launch } from './harness.mjs';

const PASSWORD = 'e2e pass $word';

const QUICK = `#!/bin/bash
[ "$1" = "-c" ] && { echo "cleaned"; exit 0; }
echo "[INFO] Starting image packaging process"
echo "working" >&2
echo "[INFO] Build completed"
`;

const LONG = `#!/bin/bash
[ "$1" = "-c" ] && { echo "cleaned after cancel"; exit 0; }
echo "[INFO] Starting image packaging process"
sleep 60
`;

// The fake sudo, and a whoami answering "root" so the password check passes for any user.
function toolsDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-e2e-tools-'));
  fs.symlinkSync(path.join(fixturesDir, 'bin', 'sudo'), path.join(dir, 'sudo'));
  fs.writeFileSync(path.join(dir, 'whoami'), '#!/bin/sh\necho root\n', { mode: 0o755 });
  return dir;
}

// Every build event the page receives, in order.
const RECORD = `
  window.__buildEvents = [];
  for (const name of ['build:output', 'build:progress', 'build:complete'])
    window.bridge.on(name, (data) => window.__buildEvents.push({ name, data }));
  return true;`;

const events = (app) => app.exec('return window.__buildEvents;');
const clearEvents = (app) => app.exec('window.__buildEvents.length = 0; return true;');

const CONFIG = {
  iso: '/data/base.iso',
  package: ['/p/a.deb'],
  logo: null,
  driver: null,
  config: null,
  isovERSION: 'e2e',
};

test('builds and cancels through the bridge', { timeout: 240000 }, async () => {
  const tools = toolsDir();
  const app = await launch({
    fixturesBin: tools,
    env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
    prepare: (appDir) => {
      fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
      fs.writeFileSync(path.join(appDir, 'shell', 'main.sh'), QUICK);
    },
  });
  const script = path.join(app.appDir, 'shell', 'main.sh');
  try {
    assert.deepEqual(await app.call('SetSudoPassword', PASSWORD), { ok: true, value: null, undefined: true });
    await app.exec(RECORD);

    let answer = await app.call('StartBuild', CONFIG);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await app.waitFor(`return window.__buildEvents.some((e) => e.name === 'build:complete')`, { timeout: 60000 });
    let seen = await events(app);
    const complete = seen.filter((e) => e.name === 'build:complete');
    assert.deepEqual(
      complete.map((e) => e.data),
      [{ status: 'success', message: '' }],
    );
    assert.deepEqual(
      seen.filter((e) => e.name === 'build:progress').map((e) => e.data),
      [1, 100],
    );
    const lines = seen.filter((e) => e.name === 'build:output').map((e) => e.data);
    assert.equal(lines[0], '[INFO] Starting build process...');
    assert.equal(lines[1], `[INFO] Script: ${fs.realpathSync(script)}`);
    assert.ok(lines.includes('working'));
    assert.equal(lines.at(-1), '[INFO] Build completed successfully!');
    assert.match(
      fs.readFileSync(path.join(app.appDir, 'build.conf'), 'utf8'),
      /^ISO=\/data\/base\.iso\nPACKAGE=\/p\/a\.deb\nISOVERSION=e2e\n$/,
    );
    const status = await app.call('GetBuildStatus');
    assert.equal(status.value.running, false);
    assert.equal(status.value.success, true);
    assert.equal(status.value.progress, 100);

    fs.writeFileSync(script, LONG);
    await clearEvents(app);
    answer = await app.call('StartBuild', CONFIG);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await app.waitFor(`return window.__buildEvents.some((e) => e.data === '[INFO] Starting image packaging process')`, {
      timeout: 30000,
    });
    assert.deepEqual(await app.call('StartBuild', CONFIG), {
      ok: false,
      error: 'build already running',
      type: 'string',
    });
    assert.equal((await app.call('CancelBuild')).ok, true);
    await app.waitFor(
      `return window.__buildEvents.some((e) => e.data && String(e.data).startsWith('[INFO] Clean completed'))`,
      { timeout: 60000 },
    );
    seen = await events(app);
    const tail = seen
      .filter(
        (e) =>
          e.name === 'build:complete' ||
          (e.name === 'build:output' && /^\[INFO\] (Build cancelled|Running cleanup|Clean completed)/.test(e.data)),
      )
      .map((e) =>
        e.name === 'build:complete' ? e.data : e.data.replace(/^(\[INFO\] Clean completed: )[\s\S]*$/, '$1…'),
      );
    assert.deepEqual(tail, [
      '[INFO] Build cancelled by user, waiting for process to exit...',
      '[INFO] Build cancelled',
      { status: 'failed', message: 'Build cancelled by user', cancelled: true },
      '[INFO] Running cleanup...',
      '[INFO] Clean completed: …',
    ]);
    assert.match(seen.at(-1).data, /cleaned after cancel\n$/);
    assert.deepEqual(await app.call('CancelBuild'), { ok: false, error: 'no build running', type: 'string' });
  } finally {
    await app.close();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
