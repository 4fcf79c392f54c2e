// Native file choosers opened through the bridge, answered and cancelled with xdotool on the
// test's own X display; several open at once must neither block each other nor the page.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { launch } from './harness.mjs';

function xdotool(app, ...args) {
  return spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: app.display }, encoding: 'utf8' });
}

async function waitForWindows(app, title, count) {
  const end = Date.now() + 20000;
  for (;;) {
    const ids = xdotool(app, 'search', '--onlyvisible', '--name', `^${title}$`).stdout.split('\n').filter(Boolean);
    if (ids.length >= count) return ids;
    if (Date.now() > end) throw new Error(`no ${count} window(s) titled ${title}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('file dialogs', async (t) => {
  const app = await launch();
  t.after(() => app.close());
  const dir = path.join(app.tmp, 'images');
  fs.mkdirSync(dir);
  const iso = path.join(dir, 'base.iso');
  fs.writeFileSync(iso, '');

  await t.test('a chosen file comes back as its path', async () => {
    await app.exec(`window.__pick = window.App.SelectFile('iso').then((v) => ({ v }), (e) => ({ e })); return 1`);
    const [id] = await waitForWindows(app, 'Select File', 1);
    // Keys typed while the dialog is still settling can be lost on a busy machine: type the
    // path again until the call has answered.
    const settled = `const done = arguments[0];
      Promise.race([window.__pick, new Promise((r) => setTimeout(() => r(null), 3000))]).then(done)`;
    let answer = null;
    for (let attempt = 0; attempt < 5 && answer === null; attempt++) {
      xdotool(app, 'windowfocus', '--sync', id);
      xdotool(app, 'key', '--clearmodifiers', 'ctrl+l');
      xdotool(app, 'key', '--clearmodifiers', 'ctrl+a');
      xdotool(app, 'type', '--delay', '5', iso);
      xdotool(app, 'key', 'Return');
      answer = await app.execAsync(settled);
    }
    assert.deepEqual(answer, { v: iso });
  });

  await t.test('two dialogs open at once; the page keeps answering; cancelling answers empty', async () => {
    await app.exec(`
      window.__a = window.App.SelectMultipleFiles('driver').then((v) => ({ v }), (e) => ({ e }));
      window.__b = window.App.SelectDirectory('x').then((v) => ({ v }), (e) => ({ e }));
      return 1`);
    const [driver] = await waitForWindows(app, 'Select Driver Files', 1);
    const [folder] = await waitForWindows(app, 'Select Directory', 1);
    assert.deepEqual(await app.call('GetVersion'), { ok: true, value: 'kestrimor_V2.2_2026-07-08', undefined: false });
    const settled = `const done = arguments[0];
      Promise.race([Promise.all([window.__a, window.__b]), new Promise((r) => setTimeout(() => r(null), 3000))]).then(done)`;
    let answer = null;
    for (let attempt = 0; attempt < 5 && answer === null; attempt++) {
      for (const id of [folder, driver]) {
        if (xdotool(app, 'windowfocus', '--sync', id).status === 0) xdotool(app, 'key', 'Escape');
      }
      answer = await app.execAsync(settled);
    }
    assert.deepEqual(answer, [{ v: [] }, { v: '' }]);
  });
});
