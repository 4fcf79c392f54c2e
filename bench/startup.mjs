// Benchmark (run by hand, not a test; bench/startup.sh builds the bare view and calls this):
// start-up time and resident memory of Kestrimor against a bare GTK window with one WebKit
// view, both driven the same way, alternating round by round under one Xvfb and one driver.
//
//   node bench/startup.mjs --bare <bare_view> [--rounds 5] [label=]<program> ...
//
// Start-up: from the WebDriver session request (which starts the program) until the page
// reports document.readyState 'complete'. Memory: 5 s after that request, resident size (and
// proportional size) summed over the program and every process below it (WebKitWebProcess,
// WebKitNetworkProcess, and any sandbox helpers). Each run gets a fresh HOME.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { buildDir, startXvfb } from '../tests/e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseArgs(argv) {
  const options = { rounds: 5, settle: 5000, bare: null, programs: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--bare') options.bare = path.resolve(argv[++i]);
    else if (a === '--rounds') options.rounds = Number(argv[++i]);
    else if (a === '--settle') options.settle = Number(argv[++i]);
    else {
      const eq = a.indexOf('=');
      const label = eq > 0 ? a.slice(0, eq) : `program ${options.programs.length + 1}`;
      options.programs.push({ label, binary: path.resolve(eq > 0 ? a.slice(eq + 1) : a) });
    }
  }
  if (!options.bare) throw new Error('--bare <bare_view binary> is required');
  if (options.programs.length === 0)
    options.programs.push({ label: 'kestrimor', binary: path.join(buildDir, 'kestrimor') });
  for (const p of [options.bare, ...options.programs.map((x) => x.binary)]) {
    if (!fs.existsSync(p)) throw new Error(`no program at ${p}`);
  }
  return options;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(check, timeout, what) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {
      /* not yet */
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function request(base, method, route, body) {
  const r = await fetch(`${base}${route}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = JSON.parse(await r.text());
  if (!r.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// Every process whose parent chain leads to `root`, root included.
function tree(root) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const found = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (found.includes(ppid) && !found.includes(pid)) {
        found.push(pid);
        grew = true;
      }
    }
  }
  return found.filter((p) => parent.has(p));
}

function memory(pids) {
  let rss = 0;
  let pss = 0;
  const names = [];
  for (const pid of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(rollup.match(/^Rss:\s+(\d+)/m)?.[1] ?? 0);
      pss += Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
      names.push(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {
      /* gone */
    }
  }
  return { rss, pss, names };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// One start of `binary`: the launcher keeps its pid; HOME is fresh.
async function runOnce(driverUrl, binary, settle) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-startup-'));
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  const launcher = path.join(tmp, 'launch.sh');
  fs.writeFileSync(
    launcher,
    `#!/bin/sh
export HOME='${home}'
'${binary}' "$@" >'${tmp}/out.log' 2>&1 &
echo $! >'${tmp}/pid'
wait $!
`,
    { mode: 0o755 },
  );
  const t0 = process.hrtime.bigint();
  let sessionId;
  try {
    const created = await request(driverUrl, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: launcher, args: [] } } },
    });
    sessionId = created.sessionId;
    await request(driverUrl, 'POST', `/session/${sessionId}/execute/async`, {
      script: `const done = arguments[0];
        if (document.readyState === 'complete') done(true);
        else window.addEventListener('load', () => done(true), { once: true });`,
      args: [],
    });
    const loadedMs = Number(process.hrtime.bigint() - t0) / 1e6;
    const pid = Number(fs.readFileSync(path.join(tmp, 'pid'), 'utf8'));
    const wait = settle - Number(process.hrtime.bigint() - t0) / 1e6;
    if (wait > 0) await sleep(wait);
    const pids = tree(pid);
    const mem = memory(pids);
    return { loadedMs, ...mem, pid, pids };
  } finally {
    if (sessionId) {
      try {
        await Promise.race([request(driverUrl, 'DELETE', `/session/${sessionId}`), sleep(5000)]);
      } catch {
        /* gone */
      }
    }
    let pid = null;
    try {
      pid = Number(fs.readFileSync(path.join(tmp, 'pid'), 'utf8'));
    } catch {
      /* never started */
    }
    if (pid) {
      const pids = tree(pid);
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        /* gone */
      }
      try {
        await until(() => pids.every((p) => !alive(p)), 10000, 'the program to end');
      } catch {
        for (const p of pids) {
          try {
            process.kill(p, 'SIGKILL');
          } catch {
            /* gone */
          }
        }
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const options = parseArgs(process.argv.slice(2));
const xvfb = await startXvfb();
const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  env: {
    PATH: process.env.PATH || '/usr/bin:/bin',
    DISPLAY: xvfb.display,
    KESTRIMOR_AUTOMATION: '1',
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    LANG: process.env.LANG || 'C.UTF-8',
  },
  stdio: 'ignore',
});
const driverUrl = `http://127.0.0.1:${port}`;
const subjects = [{ label: 'bare view', binary: options.bare }, ...options.programs];
const results = new Map(subjects.map((s) => [s.label, []]));
try {
  await until(async () => (await fetch(`${driverUrl}/status`)).ok, 15000, 'WebKitWebDriver');
  // One warm-up start of each, not counted: the first start pays for cold disk caches.
  for (const s of subjects) await runOnce(driverUrl, s.binary, 0);
  for (let round = 0; round < options.rounds; round++) {
    // Rotate the order so neither side always runs right after the other.
    const order = subjects.map((_, i) => subjects[(i + round) % subjects.length]);
    for (const s of order) {
      const r = await runOnce(driverUrl, s.binary, options.settle);
      results.get(s.label).push(r);
      console.log(
        `round ${round + 1}  ${s.label.padEnd(14)} loaded ${r.loadedMs.toFixed(0).padStart(5)} ms  ` +
          `RSS ${(r.rss / 1024).toFixed(0)} MB  PSS ${(r.pss / 1024).toFixed(0)} MB  (${r.names.join(', ')})`,
      );
    }
  }
} finally {
  driver.kill('SIGTERM');
  await xvfb.stop();
}

const bare = results.get('bare view');
const base = {
  ms: median(bare.map((r) => r.loadedMs)),
  rss: median(bare.map((r) => r.rss)),
  pss: median(bare.map((r) => r.pss)),
};
console.log(`\nmedians of ${options.rounds} rounds (memory ${options.settle / 1000} s after start)`);
console.log(
  `${'program'.padEnd(14)} ${'loaded'.padStart(9)} ${'ratio'.padStart(6)} ${'RSS'.padStart(8)} ${'ratio'.padStart(6)} ${'PSS'.padStart(8)} ${'ratio'.padStart(6)}`,
);
for (const s of subjects) {
  const rs = results.get(s.label);
  const ms = median(rs.map((r) => r.loadedMs));
  const rss = median(rs.map((r) => r.rss));
  const pss = median(rs.map((r) => r.pss));
  console.log(
    `${s.label.padEnd(14)} ${`${ms.toFixed(0)} ms`.padStart(9)} ${(ms / base.ms).toFixed(2).padStart(5)}× ` +
      `${`${(rss / 1024).toFixed(0)} MB`.padStart(8)} ${(rss / base.rss).toFixed(2).padStart(5)}× ` +
      `${`${(pss / 1024).toFixed(0)} MB`.padStart(8)} ${(pss / base.pss).toFixed(2).padStart(5)}×`,
  );
}
