// The real program: its bridge surface, its page, its website data and a start without a display.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { buildDir, launch, runDirect } from './harness.mjs';
import { xdotool } from './xdotool.mjs';

const VERSION = 'kestrimor_V2.2_2026-07-08';
const METHODS = [
  'AcceptEULA',
  'CancelBuild',
  'CheckRootPermission',
  'GetAnalyticsClientID',
  'GetBuildStatus',
  'GetEULA',
  'GetLanguageResources',
  'GetSettings',
  'GetVersion',
  'HasSudoPassword',
  'IsAnalyticsEnabled',
  'IsEULAAccepted',
  'LoadConfig',
  'SaveConfig',
  'SelectDirectory',
  'SelectFile',
  'SelectMultipleFiles',
  'SetAnalyticsEnabled',
  'SetLanguage',
  'SetSudoPassword',
  'SetTheme',
  'StartBuild',
  'TrackEvent',
  'ViewImageHistory',
];
// Beyond the 24: the build's output image and saved log, and the log's lines for the page.
const OUTPUT_METHODS = ['GetBuildLog', 'GetBuildLogText', 'OpenBuildLog', 'ShowInFolder'];

test('the running program', async (t) => {
  const app = await launch();
  t.after(() => app.close());

  await t.test('answers GetVersion through window.App', async () => {
    const value = await app.execAsync(
      'const done = arguments[0]; window.App.GetVersion().then(done, (e) => done({ rejected: e }));',
    );
    assert.equal(value, VERSION);
  });

  await t.test('exposes the 24 bound methods, the output actions and the log, each returning a promise', async () => {
    const names = await app.exec('return Object.keys(window.App).sort()');
    assert.deepEqual(names, [...METHODS, ...OUTPUT_METHODS].sort());
    const kinds = await app.exec(`return Object.values(window.App).map((f) => typeof f)`);
    assert.ok(kinds.every((k) => k === 'function'));
  });

  await t.test('rejects with the method error text as a plain string', async () => {
    const cases = [
      // A method whose module may or may not have landed yet: either text is its own.
      { method: 'CancelBuild', args: [], texts: ['no build running', 'not implemented: CancelBuild'] },
      { method: 'NoSuchMethod', args: [], texts: ['unknown method: NoSuchMethod'] },
    ];
    for (const c of cases) {
      const r = await app.call(c.method, ...c.args);
      assert.equal(r.ok, false, `${c.method} should reject`);
      assert.equal(r.type, 'string', `${c.method} rejects with ${JSON.stringify(r.error)}`);
      assert.ok(c.texts.includes(r.error), `${c.method} rejected with ${JSON.stringify(r.error)}`);
    }
  });

  await t.test('shows the version on the page', async () => {
    await app.waitFor(`return document.body.innerText.includes(${JSON.stringify(VERSION)})`);
    assert.equal(await app.exec('return location.href'), 'kestrimor://app/');
    const shot = path.join(buildDir, 'e2e-artifacts', 'window.png');
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await app.screenshot(shot);
    assert.ok(fs.statSync(shot).size > 1000);
  });

  await t.test('the page runs in a secure context with its assets served', async () => {
    const facts = await app.exec(`return {
      secure: window.isSecureContext,
      scripts: [...document.scripts].map((s) => s.src),
      sheets: document.styleSheets.length,
    }`);
    assert.equal(facts.secure, true);
    assert.ok(
      facts.scripts.some((s) => s.startsWith('kestrimor://app/assets/')),
      facts.scripts.join(),
    );
    assert.ok(facts.sheets >= 1);
    const missing = await app.execAsync(`const done = arguments[0];
      fetch('/assets/no-such-file.js').then((r) => done('status ' + r.status), () => done('refused'));`);
    assert.notEqual(missing, 'status 200');
  });
});

test('local storage survives a restart and lives in the user data folder', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-home-'));
  try {
    const first = await launch({ home });
    try {
      await first.exec(`localStorage.setItem('e2e-probe', 'kept')`);
    } finally {
      await first.close();
    }
    assert.ok(fs.existsSync(path.join(home, '.local/share/kestrimor')), 'website data folder');
    const second = await launch({ home });
    try {
      assert.equal(await second.exec(`return localStorage.getItem('e2e-probe')`), 'kept');
    } finally {
      await second.close();
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('command-line options answer without a display', async () => {
  const cases = [
    { args: ['--version'], status: 0, stdout: `${VERSION}\n`, stderr: '' },
    { args: ['--help'], status: 0, stdout: /^Usage: kestrimor \[OPTION\]\n[^]*--help[^]*--version/, stderr: '' },
    { args: ['-h'], status: 0, stdout: /^Usage: kestrimor /, stderr: '' },
    { args: ['--bogus'], status: 2, stdout: '', stderr: /^kestrimor: unknown option: --bogus\nUsage: kestrimor / },
    {
      args: ['--version', 'extra'],
      status: 2,
      stdout: '',
      stderr: /unexpected argument after --version: extra\nUsage:/,
    },
  ];
  for (const c of cases) {
    const r = await runDirect({ args: c.args });
    const what = c.args.join(' ');
    assert.equal(r.status, c.status, `${what}: ${r.stderr}`);
    for (const stream of ['stdout', 'stderr']) {
      if (typeof c[stream] === 'string') assert.equal(r[stream], c[stream], `${what} ${stream}`);
      else assert.match(r[stream], c[stream], `${what} ${stream}`);
    }
  }
});

test('the window carries the application id and the icon', async () => {
  const app = await launch();
  try {
    // The window the user sees; GDK's hidden group leader keeps the class GTK gave it.
    const id = await xdotool(app.display, 'search', '--sync', '--onlyvisible', '--name', '^Kestrimor$');
    const props = await new Promise((resolve, reject) => {
      execFile(
        'xprop',
        ['-display', app.display, '-id', id.split('\n')[0], 'WM_CLASS', '_NET_WM_ICON'],
        { maxBuffer: 64 << 20 },
        (e, out) => (e ? reject(e) : resolve(out)),
      );
    });
    assert.match(
      props,
      /^WM_CLASS\(STRING\) = "io\.github\.kestrimor\.Kestrimor", "io\.github\.kestrimor\.Kestrimor"$/m,
    );
    // The icon reaches the window manager as pixel data (xprop renders it, and cuts it short
    // before the largest size).
    assert.match(props, /^_NET_WM_ICON\(CARDINAL\) = /m, props.slice(0, 300));
    for (const size of [48, 128]) assert.ok(props.includes(`Icon (${size} x ${size}):`), `no ${size} px icon`);
  } finally {
    await app.close();
  }
});

test('without a display the program prints one Error line and exits 0', async () => {
  const r = await runDirect();
  assert.equal(r.signal, null);
  assert.equal(r.status, 0);
  const lines = r.stderr.split('\n').filter((l) => l.trim() !== '');
  const errors = lines.filter((l) => l.startsWith('Error: '));
  assert.equal(errors.length, 1, r.stderr);
  assert.match(errors[0], /^Error: .*display/);
});
