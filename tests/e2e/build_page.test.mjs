// The whole road of a build with the real program: a saved image, continue, the password typed
// into the real dialog (fake sudo), then builds of a fake script that
// succeeds, fails, reports an "[ERROR]" line, and runs until it is cancelled.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, launch } from './harness.mjs';
import { click, shown, typePassword } from './page.mjs';

const PASSWORD = 'build-pw.2026';
const shots = path.join(buildDir, 'e2e-artifacts');

// One script for every build: the file "mode" beside it picks what the build run does.
// The test's launcher starts the program as a background job, which leaves SIGINT ignored in
// everything it starts; a shell cannot undo that itself, so the script first comes back with
// the default action (perl resets it) for the interrupt to work as under a desktop session.
const SCRIPT = `#!/bin/bash
if [ -z "$KESTRIMOR_E2E_SIGDEF" ]; then
  KESTRIMOR_E2E_SIGDEF=1 exec perl -e '$SIG{INT} = "DEFAULT"; $SIG{QUIT} = "DEFAULT"; exec @ARGV or die' bash "$0" "$@"
fi
cd "$(dirname "$0")"
if [ "$1" = "-c" ]; then
  echo "cleanup: removed the work folder"
  echo "cleanup note" >&2
  exit 0
fi
mode=$(cat mode)
echo "[INFO] Starting image packaging process"
echo "image: $(sed -n 's/^ISO=//p' ../build.conf)"
case "$mode" in
  success)
    echo "packing squashfs" >&2
    echo "Build completed."
    if [ -f output ]; then echo "[INFO] Output image: $(cat output)"; fi
    exit 0 ;;
  fail)
    echo "about to fail"
    exit 3 ;;
  error)
    printf '\\033[1;31m[ERROR]\\033[0m mount failed\\n'
    while :; do sleep 0.2; done ;;
  long)
    trap 'echo "interrupted at step $i"; exit 130' INT
    i=0
    while :; do i=$((i + 1)); echo "working step $i"; sleep 0.2; done ;;
esac
`;

const pageState = (app) =>
  app.exec(`const s = window.__kestrimor.state;
    return { building: s.building, status: getComputedStyle(document.getElementById('status-wrapper')).display,
      start: document.getElementById('build-btn').disabled, back: document.getElementById('back-config-btn').disabled,
      stepsLocked: document.getElementById('step-1').style.pointerEvents === 'none' };`);
const IDLE = { building: false, status: 'none', start: false, back: false, stepsLocked: false };
const logText = (app) => app.exec(`return document.getElementById('terminal-output').textContent`);
const message = (app) =>
  app.exec(`return { title: document.getElementById('message-modal-title').textContent,
    content: document.getElementById('message-modal-content').textContent }`);

// Every build event in arrival order, recorded beside the page's own listeners.
async function recordEvents(app) {
  await app.exec(`window.__events = [];
    if (window.__recording) return true;
    window.__recording = true;
    for (const name of ['build:output', 'build:progress', 'build:complete'])
      window.bridge.on(name, (arg) => window.__events.push([name, arg]));
    return true;`);
}

async function start(app, mode) {
  fs.writeFileSync(path.join(app.appDir, 'shell', 'mode'), `${mode}\n`);
  await recordEvents(app);
  await click(app, '#build-btn');
}

async function waitOutcome(app, title, { timeout = 30000 } = {}) {
  await app
    .waitFor(
      `return ${shown('#message-modal')} && document.getElementById('message-modal-title').textContent === arguments[0]`,
      { args: [title], timeout },
    )
    .catch(async (e) => {
      throw new Error(
        `${e.message}\nlog: ${await logText(app)}\nmessage: ${JSON.stringify(await message(app))}\nprogram: ${app.stdout()}`,
      );
    });
  return message(app);
}

async function dismiss(app) {
  await click(app, '#message-confirm-btn');
  await app.waitFor(`return !${shown('#message-modal')}`);
  assert.deepEqual(await pageState(app), IDLE);
}

let app;
let iso;
before(async () => {
  app = await launch({
    fixturesBin: true,
    env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
    prepare: async (appDir) => {
      fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
      fs.writeFileSync(path.join(appDir, 'shell', 'main.sh'), SCRIPT, { mode: 0o755 });
      const data = path.join(path.dirname(appDir), 'data');
      fs.mkdirSync(data, { recursive: true });
      iso = path.join(data, 'base-12.iso');
      fs.writeFileSync(iso, 'x');
    },
  });
  fs.mkdirSync(shots, { recursive: true });
});
after(() => app?.close());

const ready = (app) =>
  app.waitFor(`return document.getElementById('version-text').textContent.includes('kestrimor_V2.2')`, {
    timeout: 30000,
  });

test('the full road: image, continue, password, start, progress, success, rest', async () => {
  await ready(app);
  if (await app.exec(`return ${shown('#eula-modal')}`)) {
    await click(app, '#eula-accept-btn');
    await app.waitFor(`return !${shown('#eula-modal')}`);
  }
  // The image goes in as a choice saved through the bridge (the chooser itself is driven by the
  // configuration page's test); the restarted page loads it into the form.
  const saved = await app.call('SaveConfig', {
    iso,
    package: [],
    logo: [],
    driver: [],
    config: [],
    isovERSION: 'e2e-image',
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  await app.exec('window.__stale = true; location.reload(); return true;');
  await app.waitFor(`return !window.__stale && document.readyState === 'complete' && !!window.__kestrimor`, {
    timeout: 30000,
  });
  await ready(app);
  await app.exec(`showPage('config'); return true;`);
  await app.waitFor(`return document.getElementById('config-page').classList.contains('active')`);
  await app.waitFor(`return document.getElementById('iso-path').value === arguments[0]`, { args: [iso] });

  await click(app, '#continue-btn');
  await typePassword(app, PASSWORD);
  await app.waitFor(`return document.getElementById('build-page').classList.contains('active')`);
  assert.deepEqual(await pageState(app), IDLE);

  await start(app, 'success');
  assert.deepEqual(await waitOutcome(app, '构建成功'), { title: '构建成功', content: '构建成功' });
  const log = await logText(app);
  for (const line of [
    '[INFO] Starting build process...',
    `image: ${iso}`,
    'packing squashfs',
    'Build completed.',
    '[INFO] Build completed successfully!',
  ]) {
    assert.ok(log.split('\n').includes(line) || log.includes(`${line}\n`), `missing ${line} in\n${log}`);
  }
  const progress = await app.exec(`return window.__events.filter((e) => e[0] === 'build:progress').map((e) => e[1])`);
  assert.deepEqual(progress, [1, 100]);
  assert.equal(await app.exec(`return document.getElementById('status-card').className`), 'status-card status-success');
  await app.screenshot(path.join(shots, 'build-success-dark.png'));
  await dismiss(app);
  assert.equal(await logText(app), log);
});

test('a success names its image on the card and leaves its log on disk', async () => {
  const output = path.join(path.dirname(app.appDir), 'data', 'e2e-image.iso');
  const marker = path.join(app.appDir, 'shell', 'output');
  fs.writeFileSync(marker, output);
  const logs = path.join(app.home, '.local', 'state', 'kestrimor', 'logs');
  const before = fs.existsSync(logs) ? fs.readdirSync(logs) : [];
  try {
    await start(app, 'success');
    await waitOutcome(app, '构建成功');
    const complete = await app.exec(`return window.__events.filter((e) => e[0] === 'build:complete').map((e) => e[1])`);
    assert.deepEqual(complete, [{ status: 'success', message: '', output }]);
    const log = await logText(app);
    await dismiss(app);
    assert.equal(await app.exec(`return document.getElementById('result-output-name').textContent`), 'e2e-image.iso');
    assert.equal(await app.exec(`return ${shown('#show-in-folder-btn')} && ${shown('#open-log-link')}`), true);

    const added = fs.readdirSync(logs).filter((n) => !before.includes(n));
    assert.equal(added.length, 1, added.join(' '));
    assert.match(added[0], /^\d{8}-\d{6}-e2e-image(-\d+)?\.log$/);
    const file = path.join(logs, added[0]);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(logs).mode & 0o777, 0o700);
    const text = fs.readFileSync(file, 'utf8');
    assert.match(
      text,
      /^# Kestrimor build log\n# Date: [-0-9: ]+ UTC\n# Version: kestrimor_V2\.2_2026-07-08\n# Configuration: \{"iso":/,
    );
    assert.equal(text.replace(/^(# .*\n)+/, ''), `${log}[OUTCOME] success\n`);
  } finally {
    fs.rmSync(marker, { force: true });
  }
});

test('a failing script', async () => {
  await start(app, 'fail');
  assert.deepEqual(await waitOutcome(app, '构建失败'), { title: '构建失败', content: '构建失败: exit status 3' });
  assert.match(await logText(app), /about to fail\n\[ERROR\] Build failed: exit status 3\n$/);
  assert.equal(await app.exec(`return document.getElementById('status-value').textContent`), '构建失败: exit status 3');
  await app.screenshot(path.join(shots, 'build-failed-dark.png'));
  await dismiss(app);
});

test('an "[ERROR]" line interrupts the script', async () => {
  await start(app, 'error');
  const shownMessage = await waitOutcome(app, '构建失败');
  assert.equal(shownMessage.content, '构建失败: signal: interrupt');
  const log = await logText(app);
  assert.ok(log.includes('\u001b[1;31m[ERROR]\u001b[0m mount failed\n'), log);
  await dismiss(app);
});

test('a missing script fails at once; the page ends idle with the outcome shown', async () => {
  const script = path.join(app.appDir, 'shell', 'main.sh');
  fs.renameSync(script, `${script}.away`);
  try {
    await start(app, 'success');
    const shownMessage = await waitOutcome(app, '构建失败');
    assert.equal(shownMessage.content, `构建失败: Build script not found: ${script}`);
    assert.equal(await logText(app), `[ERROR] Build script not found: ${script}\n`);
    await dismiss(app);
  } finally {
    fs.renameSync(`${script}.away`, script);
  }
});

async function cancelLongBuild(theme) {
  await start(app, 'long');
  await app.waitFor(`return document.getElementById('terminal-output').textContent.includes('working step 3')`);
  assert.equal(await app.exec(`return document.getElementById('progress-percent').textContent`), '1%');
  await app.screenshot(path.join(shots, `build-running-${theme}.png`));
  // Clicked and read in one script: a quick cancel can end before a second round trip looks.
  const busy = await app.exec(`document.getElementById('cancel-btn').click();
    const o = document.getElementById('cancelling-overlay');
    return { overlay: !!o && document.body.lastElementChild === o && getComputedStyle(o).zIndex,
      button: document.getElementById('cancel-btn').disabled };`);
  assert.deepEqual(busy, { overlay: '2000', button: true });
  const outcome = await waitOutcome(app, '已取消');
  assert.deepEqual(outcome, { title: '已取消', content: '构建已被取消' });
  assert.equal(await app.exec(`return !!document.getElementById('cancelling-overlay')`), false);
  // The cleanup's entries come after the completion, while the dialog is open.
  await app.waitFor(
    `return document.getElementById('terminal-output').textContent.includes('[INFO] Clean completed: ')`,
  );
  const events = await app.exec(
    `return window.__events.map((e) => e[0] === 'build:output' ? e[1] : e[0] + ' ' + JSON.stringify(e[1]))`,
  );
  const at = (text) => events.findIndex((e) => e.startsWith(text));
  const complete = at('build:complete');
  assert.ok(
    complete >= 0 &&
      events[complete].includes('"status":"failed"') &&
      events[complete].includes('"message":"Build cancelled by user"'),
    events.join('\n'),
  );
  assert.ok(at('[INFO] Build cancelled by user, waiting for process to exit...') < complete, events.join('\n'));
  assert.ok(at('[INFO] Build cancelled') < complete);
  assert.ok(at('[INFO] Running cleanup...') > complete, events.join('\n'));
  assert.ok(at('[INFO] Clean completed: ') > at('[INFO] Running cleanup...'));
  assert.ok(events[at('[INFO] Clean completed: ')].includes('cleanup: removed the work folder'));
  assert.equal(
    await app.exec(`return document.getElementById('status-card').className`),
    'status-card status-cancelled',
  );
  await app.screenshot(path.join(shots, `build-cancelled-${theme}.png`));
  await dismiss(app);
}

test('cancel of a long build: overlay, "Build cancelled by user", cleanup after the completion', async () => {
  await cancelLongBuild('dark');
});

test('the looks in the light theme', async () => {
  await app.exec('toggleTheme(); return true;');
  await app.waitFor(`return document.documentElement.getAttribute('data-theme') === 'light'`);
  await start(app, 'success');
  await waitOutcome(app, '构建成功');
  await app.screenshot(path.join(shots, 'build-success-light.png'));
  await dismiss(app);
  await start(app, 'fail');
  await waitOutcome(app, '构建失败');
  await app.screenshot(path.join(shots, 'build-failed-light.png'));
  await dismiss(app);
  await cancelLongBuild('light');
});
