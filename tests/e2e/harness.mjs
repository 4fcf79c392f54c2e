// End-to-end harness: the real program under its own Xvfb, driven by WebKitWebDriver.
// Node >= 18, built-in modules only.
//
//   import { launch, runDirect, buildDir } from './harness.mjs';
//
//   const app = await launch({
//     binary: 'kestrimor',      // file in the build dir (default), or an absolute path
//     inPlace: false,           // true: run an absolute binary where it lies (an installed tree)
//     env: { LANG: 'C' },       // extra environment for the program
//     home: dir,                // HOME to use (default: a fresh temp folder, removed at close)
//     fixturesBin: true,        // put tests/fixtures/bin (fake sudo) first on PATH; or a folder path
//     prepare: async (appDir) => {},  // runs before start; e.g. write appDir/shell/main.sh
//     waitForBridge: true,      // wait until window.App exists and the page has loaded
//   });
//   try {
//     await app.exec('return document.title');                 // execute/sync
//     await app.execAsync('arguments[0](42)');                 // execute/async; last arg is the callback
//     await app.call('GetVersion');       // -> { ok: true, value, undefined: bool } | { ok: false, error, type }
//     await app.waitFor('return !!document.querySelector("#x")', { timeout: 10000 });
//     await app.screenshot('/tmp/page.png');  // ImageMagick import of the Xvfb screen, after a paint
//     app.stdout(); app.stderr();         // the program's output so far (text)
//     await app.waitForExit(10000);       // the program's exit status (number), or throws on time-out
//   } finally {
//     await app.close();                  // deletes the session, stops driver, program and Xvfb
//   }
//
// The program runs as a copy in app.appDir (kestrimor, shell/, docs/ copied from the build dir),
// so a test may change the files beside it. app.home, app.tmp, app.display are exposed too.
//   runDirect({ binary, env, args, timeout, display }) runs the program without the driver and
//   resolves { status, signal, stdout, stderr } (the environment has no DISPLAY unless given).
//   startXvfb() -> { display, stop() } for tests that drive X themselves.
// The build dir comes from KESTRIMOR_BUILD_DIR (set by ctest), else <repo>/out.
// KESTRIMOR_E2E_KEEP=1 keeps the temp folders for a look after a failure.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoDir = path.resolve(here, '../..');
export const buildDir = path.resolve(process.env.KESTRIMOR_BUILD_DIR || path.join(repoDir, 'out'));
export const fixturesDir = path.join(repoDir, 'tests/fixtures');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(interval);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function stopProcess(child, { timeout = 5000 } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const done = await Promise.race([exited.then(() => true), sleep(timeout).then(() => false)]);
  if (!done) {
    child.kill('SIGKILL');
    await exited;
  }
}

async function stopPid(pid, { timeout = 5000 } = {}) {
  if (!pid || !alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const end = Date.now() + timeout;
  while (alive(pid) && Date.now() < end) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
}

// Xvfb picks a free display itself and reports it on -displayfd once it accepts clients.
export async function startXvfb({ size = '1400x900x24' } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 15000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}): ${stderr}`));
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
  const display = `:${number}`;
  await until(() => fs.existsSync(`/tmp/.X11-unix/X${number}`), { what: 'the X socket' });
  return { display, process: child, stop: () => stopProcess(child) };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function resolveBinary(binary) {
  return path.isAbsolute(binary) ? binary : path.join(buildDir, binary);
}

// A copy of the installed-looking tree, so tests can change what lies beside the program.
function copyProgram(binary, appDir) {
  const source = resolveBinary(binary);
  if (!fs.existsSync(source)) throw new Error(`no program at ${source} (build first)`);
  fs.mkdirSync(appDir, { recursive: true });
  const target = path.join(appDir, path.basename(source));
  fs.copyFileSync(source, target);
  fs.chmodSync(target, 0o755);
  for (const dir of ['shell', 'docs']) {
    const from = path.join(path.dirname(source), dir);
    const fromBuild = fs.existsSync(from) ? from : path.join(buildDir, dir);
    if (fs.existsSync(fromBuild)) fs.cpSync(fromBuild, path.join(appDir, dir), { recursive: true });
  }
  return target;
}

function shellQuote(s) {
  return `'${String(s).replace(/'/g, `'\\''`)}'`;
}

// WebKitWebDriver starts this instead of the program: it keeps the program's output
// and exit status in files and forwards a stop request.
function writeLauncher(tmp, program) {
  const launcher = path.join(tmp, 'launch.sh');
  const q = (name) => shellQuote(path.join(tmp, name));
  fs.writeFileSync(
    launcher,
    `#!/bin/sh
echo $$ >${q('launcher.pid')}
${shellQuote(program)} "$@" >${q('stdout.log')} 2>${q('stderr.log')} &
pid=$!
echo $pid >${q('program.pid')}
trap 'kill -TERM $pid 2>/dev/null' TERM INT HUP
status=0
while :; do
  wait $pid
  status=$?
  kill -0 $pid 2>/dev/null || break
done
echo $status >${q('exit-status')}
exit $status
`,
    { mode: 0o755 },
  );
  return launcher;
}

class WebDriverError extends Error {}

export class App {
  constructor(fields) {
    Object.assign(this, fields);
  }

  async request(method, route, body) {
    const response = await fetch(`${this.driverUrl}${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = { value: text };
    }
    if (!response.ok) {
      const v = json.value || {};
      throw new WebDriverError(`${method} ${route}: ${v.error || response.status}: ${v.message || text}`);
    }
    return json.value;
  }

  session(route) {
    return `/session/${this.sessionId}${route}`;
  }

  exec(script, args = []) {
    return this.request('POST', this.session('/execute/sync'), { script, args });
  }

  execAsync(script, args = []) {
    return this.request('POST', this.session('/execute/async'), { script, args });
  }

  // Calls a bound method through window.bridge and reports how the promise settled.
  call(method, ...args) {
    return this.execAsync(
      `
      const done = arguments[arguments.length - 1];
      window.bridge.call(arguments[0], ...arguments[1]).then(
        (value) => done({ ok: true, value: value === undefined ? null : value, undefined: value === undefined }),
        (error) => done({ ok: false, error, type: typeof error }));`,
      [method, args],
    );
  }

  async waitFor(script, { timeout = 15000, args = [] } = {}) {
    return until(() => this.exec(script, args), { timeout, what: script });
  }

  // Resolves once the page has rendered two more frames.
  afterPaint() {
    return this.execAsync(
      'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    );
  }

  // Takes the picture after the page has painted (pass { afterPaint: false } to skip that).
  async screenshot(file, { afterPaint = true } = {}) {
    if (afterPaint) await this.afterPaint();
    await new Promise((resolve, reject) => {
      const child = spawn('import', ['-display', this.display, '-window', 'root', file], {
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let err = '';
      child.stderr.on('data', (d) => {
        err += d;
      });
      child.on('error', reject);
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`import failed (${code}): ${err}`))));
    });
    return file;
  }

  readFile(name) {
    try {
      return fs.readFileSync(path.join(this.tmp, name), 'utf8');
    } catch {
      return '';
    }
  }

  stdout() {
    return this.readFile('stdout.log');
  }
  stderr() {
    return this.readFile('stderr.log');
  }
  exitStatus() {
    const text = this.readFile('exit-status').trim();
    return text === '' ? null : Number(text);
  }
  programPid() {
    const text = this.readFile('program.pid').trim();
    return text === '' ? null : Number(text);
  }
  launcherPid() {
    const text = this.readFile('launcher.pid').trim();
    return text === '' ? null : Number(text);
  }
  async waitForExit(timeout = 15000) {
    return until(
      () => {
        const s = this.exitStatus();
        return s === null ? false : { s };
      },
      { timeout, what: 'the program to exit' },
    ).then((r) => r.s);
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    if (this.sessionId) {
      try {
        await Promise.race([this.request('DELETE', this.session('')), sleep(5000)]);
      } catch {
        /* the program may be gone already */
      }
    }
    await stopProcess(this.driver);
    await stopPid(this.programPid());
    await stopPid(this.launcherPid());
    await this.xvfb?.stop();
    if (process.env.KESTRIMOR_E2E_KEEP !== '1') {
      fs.rmSync(this.tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } else {
      process.stderr.write(`kept ${this.tmp}\n`);
    }
  }
}

export async function launch(options = {}) {
  const {
    binary = 'kestrimor',
    env = {},
    home,
    fixturesBin = false,
    prepare,
    waitForBridge = true,
    inPlace = false,
  } = options;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-e2e-'));
  const app = new App({ tmp, appDir: path.join(tmp, 'app'), closed: false });
  try {
    app.home = home || path.join(tmp, 'home');
    fs.mkdirSync(app.home, { recursive: true });
    const program = inPlace ? binary : copyProgram(binary, app.appDir);
    if (inPlace) app.appDir = path.dirname(fs.realpathSync(binary));
    if (prepare) await prepare(app.appDir);
    const launcher = writeLauncher(tmp, program);

    app.xvfb = await startXvfb();
    app.display = app.xvfb.display;

    const binDir = fixturesBin === true ? path.join(fixturesDir, 'bin') : fixturesBin || null;
    const port = await freePort();
    const driverEnv = {
      PATH: [binDir, process.env.PATH || '/usr/local/bin:/usr/bin:/bin'].filter(Boolean).join(':'),
      HOME: app.home,
      DISPLAY: app.display,
      KESTRIMOR_AUTOMATION: '1',
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      LANG: process.env.LANG || 'C.UTF-8',
      ...env,
    };
    app.driverLog = '';
    app.driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: driverEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    app.driver.stdout.on('data', (d) => {
      app.driverLog += d;
    });
    app.driver.stderr.on('data', (d) => {
      app.driverLog += d;
    });
    app.driverUrl = `http://127.0.0.1:${port}`;
    await until(
      async () => {
        if (app.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${app.driverLog}`);
        const r = await fetch(`${app.driverUrl}/status`);
        return r.ok;
      },
      { what: 'WebKitWebDriver' },
    );

    const created = await app.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: launcher, args: [] },
          timeouts: { script: 60000 },
        },
      },
    });
    app.sessionId = created.sessionId;
    if (waitForBridge) {
      await app.waitFor(`return !!(window.App && window.bridge) && document.readyState === 'complete'`, {
        timeout: 30000,
      });
    }
    return app;
  } catch (e) {
    const log = app.stderr();
    await app.close();
    if (log) e.message += `\nprogram stderr:\n${log}`;
    throw e;
  }
}

// Runs the program directly (no driver), by default without any display.
export function runDirect({
  binary = 'kestrimor',
  env = {},
  args = [],
  timeout = 20000,
  display,
  inPlace = false,
} = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-run-'));
  const program = inPlace ? binary : copyProgram(binary, path.join(tmp, 'app'));
  const base = { ...process.env, HOME: path.join(tmp, 'home'), GSETTINGS_BACKEND: 'memory', ...env };
  delete base.DISPLAY;
  delete base.WAYLAND_DISPLAY;
  if (display) base.DISPLAY = display;
  fs.mkdirSync(base.HOME, { recursive: true });
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: base, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => {
      stdout += d;
    });
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      fs.rmSync(tmp, { recursive: true, force: true });
      resolve({ status, signal, stdout, stderr });
    });
  });
}
