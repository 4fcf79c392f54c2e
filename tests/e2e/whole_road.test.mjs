// The whole road with nothing faked: the real program, the real sudo and the real build script
// beside the program copy turn the cached test live ISO into a customised ISO, and the image
// view shows the history recorded in it. Needs root, loop devices and the cached test images
// (tests/image/make-images.sh); skipped with the reason otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, repoDir } from './harness.mjs';

const WORK_BASE = '/var/lib/kestrimor/work';
const NAME = 'kestrimor-road';
const BUILD_TIMEOUT = 15 * 60 * 1000;

const run = (cmd, args, opts = {}) => spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...opts });
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Why the road cannot run here, or null.
function whyNot() {
  if (process.getuid() !== 0) return 'needs root (loop devices, mounts, chroot)';
  if (!fs.existsSync('/dev/loop-control')) return 'no loop devices on this machine (/dev/loop-control missing)';
  const loop = run('losetup', ['-f']);
  if (loop.status !== 0 || !loop.stdout.trim())
    return `no free loop device: ${(loop.stderr || loop.error?.message || '').trim()}`;
  for (const tool of ['sudo', 'dpkg-deb', 'convert']) {
    if (run('sh', ['-c', `command -v ${tool}`]).status !== 0) return `tool ${tool} is missing`;
  }
  return null;
}

// The live ISO from the image tests' cache (made once, on first use).
function testIso() {
  const made = run('bash', [path.join(repoDir, 'tests/image/make-images.sh')], { timeout: 25 * 60 * 1000 });
  const cache = made.stdout.trim().split('\n').at(-1);
  const iso = cache && path.join(cache, 'base.iso');
  if (made.status !== 0 || !fs.existsSync(iso)) {
    return {
      why: `the test live ISO cannot be made (make-images.sh: ${made.status ?? made.error?.message}): ${(made.stderr || '').trim().split('\n').slice(-3).join(' | ')}`,
    };
  }
  return { iso };
}

// The root file system of an output ISO: its paths, and a reader of its files' SHA-256.
function rootOf(iso, tmp) {
  const dir = fs.mkdtempSync(path.join(tmp, 'root-'));
  const sq = path.join(dir, 'root.squashfs');
  const got = run('xorriso', ['-osirrox', 'on', '-indev', iso, '-extract', '/live/filesystem.squashfs', sq]);
  assert.equal(got.status, 0, `xorriso: ${got.stderr}`);
  const listed = run('unsquashfs', ['-l', '-d', '', sq]);
  assert.equal(listed.status, 0, `unsquashfs -l: ${listed.stderr}`);
  const paths = listed.stdout
    .split('\n')
    .filter((l) => l.startsWith('/'))
    .sort();
  const sha = (file) => {
    const out = path.join(dir, 'files');
    fs.rmSync(out, { recursive: true, force: true });
    const x = run('unsquashfs', ['-no-progress', '-d', out, sq, file]);
    assert.equal(x.status, 0, `unsquashfs ${file}: ${x.stderr}`);
    return sha256(path.join(out, file));
  };
  return { paths, sha };
}

// A package, a logo and an extension script, the kinds the configuration page offers.
function makeInputs(dir) {
  const pkg = path.join(dir, 'pkg');
  fs.mkdirSync(path.join(pkg, 'DEBIAN'), { recursive: true });
  fs.mkdirSync(path.join(pkg, 'usr/share/kestrimor-road'), { recursive: true });
  fs.writeFileSync(
    path.join(pkg, 'DEBIAN/control'),
    'Package: kestrimor-road\nVersion: 1.0\nArchitecture: all\n' +
      'Maintainer: Kestrimor tests <tests@localhost>\nDescription: end-to-end test package\n test package\n',
  );
  fs.writeFileSync(path.join(pkg, 'usr/share/kestrimor-road/hello.txt'), 'hello from the road\n');
  const deb = path.join(dir, 'kestrimor-road_1.0_all.deb');
  const built = run('dpkg-deb', ['--build', '--root-owner-group', pkg, deb]);
  assert.equal(built.status, 0, `dpkg-deb: ${built.stderr}`);
  fs.rmSync(pkg, { recursive: true });
  const logo = path.join(dir, 'logo.png');
  const drawn = run('convert', ['-size', '96x64', 'xc:teal', logo]);
  assert.equal(drawn.status, 0, `convert: ${drawn.stderr}`);
  const script = path.join(dir, 'road.sh');
  fs.writeFileSync(
    script,
    'cat /usr/share/kestrimor-road/hello.txt\necho "road for $KESTRIMOR_IMAGE_NAME" >/etc/kestrimor-road\n',
  );
  return { deb, logo, script };
}

// Mounts and loop devices under a folder (the whole work base when our run was not seen).
function leftovers(under) {
  const mounts = fs
    .readFileSync('/proc/mounts', 'utf8')
    .split('\n')
    .filter((l) => l.split(' ')[1]?.startsWith(`${under}/`));
  const loops = run('losetup', ['-l', '-n', '-O', 'BACK-FILE'])
    .stdout.split('\n')
    .filter((l) => l.trim().startsWith(`${under}/`));
  return { mounts, loops };
}
const workDirs = () => (fs.existsSync(WORK_BASE) ? fs.readdirSync(WORK_BASE).filter((n) => n.startsWith('run.')) : []);

// Other builds may run on the same machine: our run is the work folder whose reserved output
// lies in our folder. Unknown (null) when the script keeps no such note.
function ownRun(dirsBefore, imgDir) {
  for (const d of workDirs()) {
    if (dirsBefore.has(d)) continue;
    try {
      const note = fs.readFileSync(path.join(WORK_BASE, d, 'output'), 'utf8');
      if (note.split('\n').some((l) => l.startsWith(`${imgDir}/`))) return path.join(WORK_BASE, d);
    } catch {
      /* not ours, or gone */
    }
  }
  return null;
}

const RECORD_EVENTS = `
  window.__road = [];
  for (const name of ['build:output', 'build:progress', 'build:complete'])
    window.bridge.on(name, (data) => window.__road.push({ name, data }));
  return true;`;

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
  'the real program, sudo and build script turn the test live ISO into a customised ISO',
  { timeout: 44 * 60 * 1000 },
  async (t) => {
    const why = whyNot();
    if (why) {
      t.skip(why);
      return;
    }
    const source = testIso();
    if (source.why) {
      t.skip(source.why);
      return;
    }

    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-road-'));
    const dirsBefore = new Set(workDirs());
    let app;
    let runDir = null;
    let failure;
    try {
      // Spaces and non-ASCII text in the folders the user picked, as on a real desktop.
      const imgDir = path.join(tmp, 'my images é');
      const inDir = path.join(tmp, 'inputs 文件');
      fs.mkdirSync(imgDir);
      fs.mkdirSync(inDir);
      const base = path.join(imgDir, 'base.iso');
      fs.copyFileSync(source.iso, base);
      const baseSha = sha256(base);
      const { deb, logo, script } = makeInputs(inDir);

      // The script from the build folder, where the build stamps the version into it.
      app = await launch();

      // Real sudo as root takes any password; the check still runs it.
      assert.deepEqual(await viaApp(app, 'SetSudoPassword', 'any password'), { ok: true, value: null });
      assert.deepEqual(await viaApp(app, 'HasSudoPassword'), { ok: true, value: true });

      const config = { iso: base, package: [deb], logo: [logo], driver: [], config: [script], isovERSION: NAME };
      assert.deepEqual(await viaApp(app, 'SaveConfig', config), { ok: true, value: null });
      await app.exec(RECORD_EVENTS);
      const started = await viaApp(app, 'StartBuild', config);
      assert.equal(started.ok, true, JSON.stringify(started));

      const t0 = Date.now();
      const deadline = t0 + BUILD_TIMEOUT;
      let events;
      for (;;) {
        events = await app.exec('return window.__road;');
        runDir ||= ownRun(dirsBefore, imgDir);
        if (events.some((e) => e.name === 'build:complete')) break;
        if (Date.now() > deadline) {
          const tail = events
            .filter((e) => e.name === 'build:output')
            .slice(-40)
            .map((e) => e.data)
            .join('\n');
          assert.fail(`no build:complete after ${BUILD_TIMEOUT / 1000} s; last log lines:\n${tail}`);
        }
        await new Promise((r) => setTimeout(r, 1000));
      }
      const seconds = Math.round((Date.now() - t0) / 1000);
      const lines = events.filter((e) => e.name === 'build:output').map((e) => e.data);
      const log = lines.join('\n');
      const complete = events.filter((e) => e.name === 'build:complete').map((e) => e.data);
      t.diagnostic(`build took ${seconds} s, ${lines.length} log lines`);
      // The output lies beside the base, named after the image; the base is untouched.
      const output = path.join(imgDir, `${NAME}.iso`);
      assert.deepEqual(
        complete,
        [{ status: 'success', message: '', output }],
        `build failed; last log lines:\n${lines.slice(-40).join('\n')}`,
      );
      assert.deepEqual(
        events.filter((e) => e.name === 'build:progress').map((e) => e.data),
        [1, 100],
      );
      assert.ok(!/\[ERROR\]/.test(log), log);
      assert.ok(!log.includes('any password'), 'the password never reaches the log');

      assert.deepEqual(fs.readdirSync(imgDir).sort(), ['base.iso', `${NAME}.iso`]);
      assert.ok(fs.statSync(output).size > 1 << 20, 'output ISO has content');
      assert.equal(sha256(base), baseSha);
      assert.ok(
        lines.some((l) => l.startsWith('[INFO] ') && l.includes(output)),
        'the log names the output',
      );
      const status = await viaApp(app, 'GetBuildStatus');
      assert.equal(status.value.success, true);
      assert.equal(status.value.running, false);

      // The image view: picking the image on the page saves it first, then asks for its history.
      assert.deepEqual(await viaApp(app, 'SaveConfig', { ...config, iso: output }), { ok: true, value: null });
      const history = await viaApp(app, 'ViewImageHistory', output);
      assert.equal(history.ok, true, JSON.stringify(history));
      const text = history.value;
      assert.ok(!text.includes('[INFO]'), text);
      assert.match(text, new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC  ${NAME}$`, 'm'));
      for (const expected of [
        `image file: ${NAME}.iso`,
        `base image: base.iso sha256:${baseSha}`,
        `package: kestrimor-road_1.0_all.deb sha256:${sha256(deb)}`,
        `logo: logo.png sha256:${sha256(logo)}`,
        `script: road.sh sha256:${sha256(script)}`,
        'kestrimor: kestrimor_V2.2_2026-07-08',
      ])
        assert.ok(text.includes(expected), `history lacks "${expected}":\n${text}`);
      // The base itself carries no history.
      assert.deepEqual(await viaApp(app, 'SaveConfig', config), { ok: true, value: null });
      const none = await viaApp(app, 'ViewImageHistory', base);
      assert.equal(none.ok, true, JSON.stringify(none));
      assert.ok(!none.value.includes(NAME), none.value);

      // The same build.conf built without a window gives the same image: the same files, the
      // added ones with the same contents, and a history entry that differs only in its time
      // and the file's name (the first output keeps its name, so this one takes a suffix).
      const cli = run(
        path.join(app.appDir, 'kestrimor'),
        ['build', '--config', path.join(app.appDir, 'build.conf'), '--password-stdin'],
        { input: 'any password\n', env: { ...process.env, HOME: app.home, DISPLAY: '' }, timeout: BUILD_TIMEOUT },
      );
      assert.equal(cli.status, 0, `kestrimor build: ${cli.stdout.split('\n').slice(-30).join('\n')}${cli.stderr}`);
      const second = path.join(imgDir, `${NAME}-1.iso`);
      assert.ok(cli.stdout.includes(`[INFO] Output image: ${second}`), cli.stdout.split('\n').slice(-10).join('\n'));
      const [a, b] = [output, second].map((iso) => rootOf(iso, tmp));
      assert.deepEqual(b.paths, a.paths, 'the same files in both images');
      for (const file of [
        'usr/share/kestrimor-road/hello.txt',
        'etc/kestrimor-road',
        'usr/share/plymouth/themes/kestrimor/logo.png',
      ]) {
        assert.equal(b.sha(file), a.sha(file), file);
      }
      const entry = (iso) =>
        run(path.join(app.appDir, 'kestrimor'), ['history', '--password-stdin', iso], {
          input: 'any password\n',
          env: { ...process.env, HOME: app.home },
        })
          .stdout.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC/gm, '<time>')
          .replace(/-1\.iso/g, '.iso');
      assert.equal(entry(second), entry(output));
    } catch (e) {
      failure = e;
    } finally {
      await app?.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
    // Whatever the outcome, the script's exit trap leaves nothing mounted or attached, and no
    // work folder.
    t.diagnostic(`work folder: ${runDir || 'not seen; checking all of ' + WORK_BASE}`);
    const left = leftovers(runDir || WORK_BASE);
    const dirs = runDir ? (fs.existsSync(runDir) ? [runDir] : []) : workDirs().filter((d) => !dirsBefore.has(d));
    if (failure) {
      failure.message += `\nleft behind: ${JSON.stringify({ ...left, dirs })}`;
      throw failure;
    }
    assert.deepEqual({ ...left, dirs }, { mounts: [], loops: [], dirs: [] });
  },
);
