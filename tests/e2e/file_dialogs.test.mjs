// The real GTK file chooser behind SelectFile and SelectMultipleFiles, driven with xdotool:
// the answers, the folder memory in settings.json, the remembered folder on the next opening
// and after a restart, and cancelled dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from './harness.mjs';
import { xdotool } from './xdotool.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const findChooser = (app, title) =>
  xdotool(app.display, 'search', '--onlyvisible', '--name', `^${title}$`).then(
    (ids) => ids.split('\n').at(-1),
    () => '',
  );

async function focusChooser(app, title) {
  const deadline = Date.now() + 20000;
  let win;
  while (!(win = await findChooser(app, title))) {
    if (Date.now() > deadline) throw new Error(`no chooser titled "${title}" appeared`);
    await sleep(100);
  }
  await xdotool(app.display, 'windowfocus', '--sync', win);
  return win;
}

// Presses `keys` until the chooser has gone (a key may land before the chooser is ready for it).
async function pressUntilClosed(app, title, ...keys) {
  const deadline = Date.now() + 15000;
  while (await findChooser(app, title)) {
    if (Date.now() > deadline) throw new Error(`the chooser "${title}" did not close`);
    for (const key of keys) await xdotool(app.display, 'key', '--clearmodifiers', key).catch(() => {});
    for (let i = 0; i < 20 && (await findChooser(app, title)); i++) await sleep(50);
  }
}

// Ctrl+L, a path (absolute, or relative to the chooser's folder), Enter.
async function typeLocation(app, title, text) {
  await focusChooser(app, title);
  await xdotool(app.display, 'key', '--clearmodifiers', 'ctrl+l');
  await xdotool(app.display, 'type', '--delay', '20', text);
}

test('the real chooser: picked files, folder memory, remembered folder, cancel, restart', async () => {
  // Home and data outside the program's own temp folder, so a second run finds them.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-dialogs-'));
  const home = path.join(root, 'home');
  const images = path.join(root, 'images');
  const logos = path.join(root, 'logo pics');
  fs.mkdirSync(home);
  fs.mkdirSync(images);
  fs.mkdirSync(logos);
  for (const f of ['base.iso', 'other.img']) fs.writeFileSync(path.join(images, f), 'x');
  for (const f of ['a.png', 'b.jpg', 'c.bmp']) fs.writeFileSync(path.join(logos, f), 'x');
  const settingsFile = path.join(home, '.config', 'kestrimor', 'settings.json');
  const settings = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  try {
    let app = await launch({ home });
    try {
      // One image through the one-file chooser.
      let pending = app.call('SelectFile', 'iso');
      await typeLocation(app, 'Select File', path.join(images, 'base.iso'));
      await pressUntilClosed(app, 'Select File', 'Return');
      assert.deepEqual(await pending, { ok: true, value: path.join(images, 'base.iso'), undefined: false });
      assert.deepEqual(settings().lastSelectedPaths, { iso: images });

      // Three logos: into their folder, select all, open.
      pending = app.call('SelectMultipleFiles', 'logo');
      await typeLocation(app, 'Select Logo Images', `${logos}/`);
      await xdotool(app.display, 'key', 'Return');
      await pressUntilClosed(app, 'Select Logo Images', 'ctrl+a', 'Return');
      const picked = await pending;
      assert.equal(picked.ok, true);
      assert.deepEqual(
        [...picked.value].sort(),
        ['a.png', 'b.jpg', 'c.bmp'].map((f) => path.join(logos, f)),
      );
      assert.deepEqual(settings().lastSelectedPaths, { iso: images, logo: logos });

      // The next image chooser opens in the remembered folder: a bare name is found there.
      pending = app.call('SelectFile', 'iso');
      await typeLocation(app, 'Select File', 'other.img');
      await pressUntilClosed(app, 'Select File', 'Return');
      assert.deepEqual(await pending, { ok: true, value: path.join(images, 'other.img'), undefined: false });

      // Cancelled choosers answer "" and [], and leave the settings file alone.
      const before = fs.readFileSync(settingsFile, 'utf8');
      pending = app.call('SelectFile', 'package');
      await focusChooser(app, 'Select File');
      await pressUntilClosed(app, 'Select File', 'Escape');
      assert.deepEqual(await pending, { ok: true, value: '', undefined: false });
      pending = app.call('SelectMultipleFiles', 'driver');
      await focusChooser(app, 'Select Driver Files');
      await pressUntilClosed(app, 'Select Driver Files', 'Escape');
      assert.deepEqual(await pending, { ok: true, value: [], undefined: false });
      assert.equal(fs.readFileSync(settingsFile, 'utf8'), before);

      for (const [method, arg] of [['SetLanguage', 'en'], ['SetTheme', 'light'], ['AcceptEULA']]) {
        assert.deepEqual(await app.call(method, ...(arg ? [arg] : [])), { ok: true, value: null, undefined: true });
      }
    } finally {
      await app.close();
    }

    // A restart keeps language, theme, agreement and folder memory.
    app = await launch({ home });
    try {
      const got = await app.call('GetSettings');
      assert.equal(got.value.language, 'en');
      assert.equal(got.value.theme, 'light');
      assert.equal(got.value.lastSelectedPaths, null);
      assert.equal((await app.call('IsEULAAccepted')).value, true);
      const pending = app.call('SelectFile', 'iso');
      await typeLocation(app, 'Select File', 'base.iso');
      await pressUntilClosed(app, 'Select File', 'Return');
      assert.deepEqual(await pending, { ok: true, value: path.join(images, 'base.iso'), undefined: false });
    } finally {
      await app.close();
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
