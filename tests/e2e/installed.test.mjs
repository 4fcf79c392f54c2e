// The installed program: the Debian package unpacked into a temporary root and started
// through its bin symlink. It finds its script and licence text beside itself, keeps
// build.conf in the user's configuration folder and never writes into its own folder.
// With KESTRIMOR_SYSTEM_TESTS=1 (a throwaway machine, as root) the package is also
// installed with apt and removed again.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { launch, repoDir, runDirect } from './harness.mjs';

const release = process.env.KESTRIMOR_RELEASE || '2.2';
const appId = process.env.KESTRIMOR_APP_ID || 'io.github.kestrimor.Kestrimor';
const VERSION = 'kestrimor_V2.2_2026-07-08';

// The package the packaging test left behind, else one built now.
function packagePath() {
  const given = process.env.KESTRIMOR_DEB;
  if (given && fs.existsSync(given)) return given;
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-deb-'));
  execFileSync(path.join(repoDir, 'scripts/package'), [out], { stdio: ['ignore', 'ignore', 'inherit'] });
  return path.join(out, `kestrimor_${release}_amd64.deb`);
}

// Every file below `dir` with its size and time, to see that nothing changed.
function snapshot(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const st = fs.lstatSync(p);
      out.push(`${path.relative(dir, p)} ${st.size} ${st.mtimeMs}`);
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

const deb = packagePath();
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-root-'));
execFileSync('dpkg', ['-x', deb, root]);
const bin = path.join(root, 'usr/bin/kestrimor');
const lib = path.join(root, 'usr/lib/kestrimor');
test.after(() => fs.rmSync(root, { recursive: true, force: true }));

test('the installed program answers on its command line without a display', async () => {
  const cases = [
    { args: ['--version'], status: 0, stdout: new RegExp(`^${VERSION}\\n$`), stderr: /^$/ },
    { args: ['--help'], status: 0, stdout: /^Usage: kestrimor \[OPTION\]\n[^]*--version/, stderr: /^$/ },
    {
      args: ['--no-such-option'],
      status: 2,
      stdout: /^$/,
      stderr: /unknown option: --no-such-option\nUsage: kestrimor/,
    },
  ];
  for (const c of cases) {
    const r = await runDirect({ binary: bin, inPlace: true, args: c.args });
    assert.equal(r.status, c.status, `${c.args}: ${r.stderr}`);
    assert.match(r.stdout, c.stdout, c.args.join(' '));
    assert.match(r.stderr, c.stderr, c.args.join(' '));
  }
});

test('the installed program runs from its bin symlink and keeps build.conf in the user folder', async () => {
  const before = snapshot(root);
  const app = await launch({ binary: bin, inPlace: true });
  try {
    const version = await app.call('GetVersion');
    assert.deepEqual(version, { ok: true, value: VERSION, undefined: false });

    const eula = await app.call('GetEULA');
    assert.equal(eula.ok, true);
    assert.equal(eula.value, fs.readFileSync(path.join(lib, 'docs/EULA'), 'utf8'));
    assert.ok(eula.value.length > 100);

    const record = {
      iso: '/data/base image.iso',
      package: ['/p/a.deb'],
      logo: [],
      driver: [],
      config: [],
      isovERSION: 'v1',
    };
    const saved = await app.call('SaveConfig', record);
    assert.equal(saved.ok, true, JSON.stringify(saved));
    const folder = path.join(app.home, '.config/kestrimor');
    const file = path.join(folder, 'build.conf');
    assert.equal(fs.readFileSync(file, 'utf8'), 'ISO=/data/base image.iso\nPACKAGE=/p/a.deb\nISOVERSION=v1\n');
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.equal(fs.statSync(file).mode & 0o022, 0);
    const loaded = await app.call('LoadConfig');
    assert.equal(loaded.ok, true);
    assert.equal(loaded.value.iso, record.iso);
    assert.deepEqual(loaded.value.package, record.package);
  } finally {
    await app.close();
  }
  assert.deepEqual(snapshot(root), before, 'the installed tree changed');
});

test(
  'the installed script refuses the history of a missing image',
  { skip: process.getuid() !== 0 && 'needs root' },
  () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-conf-'));
    try {
      const conf = path.join(home, 'build.conf');
      fs.writeFileSync(conf, 'ISO=/no/such/image.iso\n', { mode: 0o644 });
      const r = spawnSync('bash', [path.join(lib, 'shell/main.sh'), '--config', conf, '--history'], {
        encoding: 'utf8',
        env: { PATH: process.env.PATH },
        timeout: 60000,
      });
      assert.notEqual(r.status, 0);
      assert.match(
        r.stdout,
        /^\[ERROR\] image not found or not readable: \/no\/such\/image\.iso/m,
        r.stdout + r.stderr,
      );
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  },
);

// Only where nothing else shares the machine: apt changes the system.
const system = process.env.KESTRIMOR_SYSTEM_TESTS === '1' && process.getuid() === 0;
test(
  'apt installs the package and removes it without leftovers',
  { skip: !system && 'KESTRIMOR_SYSTEM_TESTS=1 as root only' },
  async () => {
    const apt = (...args) =>
      execFileSync('apt-get', ['-y', ...args], {
        stdio: ['ignore', 'ignore', 'inherit'],
        env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
      });
    apt('install', path.resolve(deb));
    let files;
    try {
      files = execFileSync('dpkg-query', ['-L', 'kestrimor'], { encoding: 'utf8' }).split('\n').filter(Boolean);
      assert.equal(fs.realpathSync('/usr/bin/kestrimor'), '/usr/lib/kestrimor/kestrimor');
      const r = await runDirect({ binary: '/usr/bin/kestrimor', inPlace: true, args: ['--version'] });
      assert.equal(r.stdout, `${VERSION}\n`);
      assert.ok(fs.existsSync(`/usr/share/applications/${appId}.desktop`));
    } finally {
      apt('purge', 'kestrimor');
    }
    // Shared folders such as /usr/share/applications stay; everything the package owns goes.
    const left = files.filter((p) => {
      try {
        return !fs.lstatSync(p).isDirectory();
      } catch {
        return false;
      }
    });
    assert.deepEqual(left, [], 'files left behind');
    for (const p of ['/usr/lib/kestrimor', '/usr/share/doc/kestrimor'])
      assert.equal(fs.existsSync(p), false, `${p} left behind`);
    const listed = spawnSync('dpkg-query', ['-W', 'kestrimor'], { encoding: 'utf8' });
    assert.notEqual(listed.status, 0, 'dpkg still lists kestrimor');
  },
);
