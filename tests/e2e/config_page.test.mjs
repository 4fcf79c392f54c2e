// The configuration page with the real program: files picked through the real GTK file chooser
// land in the page and in build.conf; the real password dialog with the fake sudo; the image
// history from a fake build script, without its "[INFO]" lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, launch } from './harness.mjs';
import { click, shown, typePassword } from './page.mjs';
import { xdotool } from './xdotool.mjs';

// Typed through xdotool: plain characters keep the key mapping under Xvfb out of the picture.
const PASSWORD = 'right-pw.2026';
const shots = path.join(buildDir, 'e2e-artifacts');

// The history run prints a few lines; the build run is never started here.
const SCRIPT = `#!/bin/bash
if [ "$1" = "--history" ]; then
  echo "[INFO] reading $ISO"
  echo "v1.0 2026-05-01 base <b>&amp;</b>"
  echo "[INFO] halfway"
  echo "v1.1 2026-06-12 drivers"
  exit 0
fi
echo "[ERROR] not expected in this test"
exit 1
`;

const chooserOpen = (app, title) =>
  xdotool(app.display, 'search', '--onlyvisible', '--name', `^${title}$`).then(
    () => true,
    () => false,
  );

// Drives the open GTK chooser: find it by title, Ctrl+L, type the path, Enter. When the chooser
// starts in its Recent view, the first Enter only moves to the file's folder; Enter again opens it.
// On a busy machine a key can get lost, so the path is typed again when the chooser stays open.
async function choose(app, title, file) {
  const deadline = Date.now() + 30000;
  let ids;
  while (!(ids = await xdotool(app.display, 'search', '--onlyvisible', '--name', `^${title}$`).catch(() => ''))) {
    if (Date.now() > deadline) throw new Error(`no chooser titled "${title}" appeared`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const win = ids.split('\n').at(-1);
  for (let attempt = 0; attempt < 3; attempt++) {
    // Keys go to the chooser's window itself, so a focus change cannot divert them.
    await xdotool(app.display, 'windowfocus', '--sync', win).catch(() => {});
    await xdotool(app.display, 'key', '--window', win, 'ctrl+l', 'ctrl+a');
    await xdotool(app.display, 'type', '--window', win, '--delay', '20', file);
    for (let enter = 0; enter < 3; enter++) {
      await xdotool(app.display, 'key', '--window', win, 'Return').catch(() => {});
      const until = Date.now() + 5000;
      while (Date.now() < until) {
        if (!(await chooserOpen(app, title))) return;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }
  throw new Error(`the chooser "${title}" did not close`);
}

const visible = (selector) => `return ${shown(selector)};`;
const hidden = (selector) => `return !${shown(selector)};`;

test('pick files through the real chooser, then view the image history with the password loop', async () => {
  let dataDir;
  const app = await launch({
    fixturesBin: true,
    env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
    prepare: async (appDir) => {
      fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
      fs.writeFileSync(path.join(appDir, 'shell', 'main.sh'), SCRIPT, { mode: 0o755 });
      dataDir = path.join(path.dirname(appDir), 'data');
      fs.mkdirSync(dataDir, { recursive: true });
      for (const f of ['base-1.iso', 'tool_1.0_amd64.deb']) fs.writeFileSync(path.join(dataDir, f), 'x');
    },
  });
  try {
    await app.waitFor(`return document.getElementById('version-text').textContent.includes('kestrimor_V2.2')`, {
      timeout: 30000,
    });
    // A fresh home: accept the agreement first.
    if (await app.exec(visible('#eula-modal'))) {
      await click(app, '#eula-accept-btn');
      await app.waitFor(hidden('#eula-modal'));
    }
    await app.exec(`showPage('config'); return true;`);
    await app.waitFor(`return document.getElementById('config-page').classList.contains('active')`);
    assert.equal(await app.exec(`return document.getElementById('view-image-btn').disabled`), true);

    // The image through the one-file chooser.
    const iso = path.join(dataDir, 'base-1.iso');
    await click(app, '#iso-card .config-card-title');
    await choose(app, 'Select File', iso);
    await app.waitFor(`return document.getElementById('iso-path').value === arguments[0]`, { args: [iso] });
    await app.waitFor(`return !document.getElementById('view-image-btn').disabled`);
    const conf = path.join(app.appDir, 'build.conf');
    await waitForFile(conf, (text) => text.startsWith(`ISO=${iso}\n`));

    // A package through the several-files chooser.
    const deb = path.join(dataDir, 'tool_1.0_amd64.deb');
    await click(app, '#package-card .config-card-title');
    await choose(app, 'Select Package Files', deb);
    await app.waitFor(`return document.querySelectorAll('#package-list .file-item').length === 1`);
    const chip = await app.exec(`const c = document.querySelector('#package-list .file-item');
      return { name: c.querySelector('.file-name').textContent, title: c.title };`);
    assert.deepEqual(chip, { name: 'tool_1.0_amd64.deb', title: deb });
    assert.equal(await app.exec(visible('#package-empty')), false);
    await waitForFile(conf, (text) => text === `ISO=${iso}\nPACKAGE=${deb}\n`);

    fs.mkdirSync(shots, { recursive: true });
    await app.screenshot(path.join(shots, 'config-files-chosen.png'));

    // The history needs the password: a wrong one, then the right one, in the real dialog.
    await click(app, '#view-image-btn');
    await typePassword(app, 'wrong');
    await app.waitFor(visible('#message-modal'), { timeout: 60000 });
    assert.equal(
      await app.exec(`return document.getElementById('message-modal-content').textContent`),
      '密码错误，请重试',
    );
    await click(app, '#message-confirm-btn');
    await typePassword(app, PASSWORD);
    // Each step runs sudo and a script: slow on a busy machine, so the waits are generous.
    await app.waitFor(`return !!document.getElementById('modal-content-pre')`, { timeout: 120000 });
    const history = await app.exec(`return document.getElementById('modal-content-pre').textContent`);
    // Only the history: sudo's prompt is cut out before the text is read, and the script's
    // "[INFO]" lines are not part of it.
    assert.equal(history, 'v1.0 2026-05-01 base <b>&amp;</b>\nv1.1 2026-06-12 drivers\n');
    const direct = await app.call('ViewImageHistory', iso);
    assert.equal(history, direct.value);
    assert.equal(await app.exec(`return document.querySelectorAll('#modal-content-pre *').length`), 0);
    assert.equal((await app.call('HasSudoPassword')).value, true);
    await app.screenshot(path.join(shots, 'config-history.png'));

    // The web view's clipboard takes the text: the copy button shows its confirmation.
    await click(app, '.output-copy-btn');
    await app.waitFor(`return document.querySelector('.output-copy-btn .copy-label').textContent === '已复制'`);
    await click(app, '.output-modal-close');
    await app.waitFor(`return !document.querySelector('.output-modal')`);
  } catch (e) {
    const st = await app
      .exec(
        `return { msg: getComputedStyle(document.getElementById('message-modal')).display,
      msgText: document.getElementById('message-modal-content').textContent,
      pw: getComputedStyle(document.getElementById('password-modal')).display, active: document.activeElement && document.activeElement.id,
      val: document.getElementById('password-input').value, btn: document.getElementById('view-image-btn').textContent.trim() }`,
      )
      .catch((x) => String(x));
    throw new Error(`${e.message}\npage: ${JSON.stringify(st)}`);
  } finally {
    await app.close();
  }
});

async function waitForFile(file, check, timeout = 15000) {
  const end = Date.now() + timeout;
  let last = '';
  for (;;) {
    try {
      last = fs.readFileSync(file, 'utf8');
      if (check(last)) return last;
    } catch {
      /* not written yet */
    }
    if (Date.now() > end) throw new Error(`${file} never matched; last content: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
