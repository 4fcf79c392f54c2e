// build.conf through the real program's bridge: SaveConfig writes the exact bytes beside the
// program copy, LoadConfig reads the same record back, even with spaces, quotes and non-ASCII
// text in the values; a value holding a line break is refused and the file stays as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './harness.mjs';

const RECORD = {
  iso: `/srv/镜像 "base"/Ubuntu 22.04 l'été.iso`,
  package: [`/p/a b/包 1.deb`, `/p/it's "quoted".deb`, '/p/ñandú/ça_1.0_all.deb'],
  logo: ['/l/标志 1.png', '/l/logo "2".png'],
  driver: ['/d/drv é.ko', '/d/驱动.ko', "/d/it's.ko"],
  config: ['/s/post install.sh', `/s/脚本 'x'.run`, '/s/z.sh', '/s/Müller "final".sh'],
  isovERSION: `Kestrimor 定制版 "été" 2.0`,
};

// The file as the program must write it: key lines, further elements indented by key length + 2.
function confText(r) {
  let text = `ISO=${r.iso}\n`;
  for (const [key, list] of [
    ['PACKAGE', r.package],
    ['LOGO', r.logo],
    ['DRIVER', r.driver],
    ['CONFIG', r.config],
  ]) {
    if (!list || list.length === 0) continue;
    text += `${key}=${list[0]}\n`;
    for (const v of list.slice(1)) text += `${' '.repeat(key.length + 2)}${v}\n`;
  }
  if (r.isovERSION) text += `ISOVERSION=${r.isovERSION}\n`;
  return text;
}

// Direct through window.App, the way the page calls it.
const viaApp = (app, method, ...args) =>
  app.execAsync(
    `
  const done = arguments[arguments.length - 1];
  window.App[arguments[0]](...arguments[1]).then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error }));`,
    [method, args],
  );

test(
  'SaveConfig and LoadConfig round-trip through the bridge; line breaks are refused',
  { timeout: 120000 },
  async () => {
    const app = await launch();
    const conf = path.join(app.appDir, 'build.conf');
    try {
      // Start-up only reads: no file yet, and the lists come back absent.
      assert.equal(fs.existsSync(conf), false);
      assert.deepEqual(await viaApp(app, 'LoadConfig'), {
        ok: true,
        value: { iso: '', package: null, logo: null, driver: null, config: null, isovERSION: '' },
      });

      assert.deepEqual(await viaApp(app, 'SaveConfig', RECORD), { ok: true, value: null });
      const written = fs.readFileSync(conf);
      assert.deepEqual(written, Buffer.from(confText(RECORD), 'utf8'));
      assert.equal(fs.statSync(conf).mode & 0o777, 0o644 & ~process.umask());
      assert.deepEqual(await viaApp(app, 'LoadConfig'), { ok: true, value: RECORD });
      // The generic bridge call gives the same record.
      assert.deepEqual(await app.call('LoadConfig'), { ok: true, value: RECORD, undefined: false });

      // A line break anywhere would add lines to the file the root script reads.
      const broken = [
        ['image path', { iso: '/tmp/a.iso\nPACKAGE=/tmp/evil.deb' }],
        ['image name', { isovERSION: 'name\nISO=/etc/shadow' }],
        ['package element', { package: ['/p/ok.deb', '/tmp/a.deb\nISO=/etc/shadow'] }],
        ['script element', { config: ['/s/a.sh\n'] }],
        ['logo element (carriage return)', { logo: ['/l/a.png\rISO=/x'] }],
      ];
      for (const [what, change] of broken) {
        const answer = await viaApp(app, 'SaveConfig', { ...RECORD, ...change });
        assert.deepEqual(answer, { ok: false, error: 'invalid build configuration: line break in a value' }, what);
        assert.deepEqual(fs.readFileSync(conf), written, `${what}: file unchanged`);
      }
      assert.deepEqual(await viaApp(app, 'LoadConfig'), { ok: true, value: RECORD });

      // Empty lists write no lines and come back present but empty.
      const small = { iso: '/x/é y.iso', package: [], logo: [], driver: [], config: [], isovERSION: '' };
      assert.deepEqual(await app.call('SaveConfig', small), { ok: true, value: null, undefined: true });
      assert.equal(fs.readFileSync(conf, 'utf8'), 'ISO=/x/é y.iso\n');
      assert.deepEqual(await viaApp(app, 'LoadConfig'), { ok: true, value: small });
    } finally {
      await app.close();
    }
  },
);
