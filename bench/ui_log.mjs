// Benchmark (run by hand, not a test): the real program under Xvfb builds with a fake script
// that prints N lines of 100 bytes as fast as it can, and the build page shows them.
//
//   node bench/ui_log.mjs [lines ...]        (default 200000; several counts → one run each)
//   KESTRIMOR_BUILD_DIR=out-x node bench/ui_log.mjs 50000 100000 200000
//   node bench/ui_log.mjs --rounds 3 before=/tmp/old/kestrimor after=out/kestrimor 200000
//
// With several programs (label=path; shell/ and docs/ are taken from beside each), they run
// alternately, round by round, and the medians close the report: each program's page time set
// against the script alone of its own rounds, and against the script alone over the whole run.
//
// Per count it reports: the script alone writing to /dev/null (median of three, the window at
// rest); Start → completion dialog in the page (until the outcome dialog is on screen); the
// longest gap between animation frames until then (requestAnimationFrame timestamps recorded in
// the page); the peak memory (VmHWM) of the program and of its web process, and their resident
// size before the build.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from '../tests/e2e/harness.mjs';
import { children, status } from './proc.mjs';

const PASSWORD = 'bench-pw';
const counts = [];
const programs = [];
let rounds = 1;
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--rounds') rounds = Number(process.argv[++i]);
  else if (a.includes('=')) {
    const eq = a.indexOf('=');
    programs.push({ label: a.slice(0, eq), binary: path.resolve(a.slice(eq + 1)) });
  } else if (Number(a) > 0) counts.push(Number(a));
  else throw new Error(`unknown argument ${a}`);
}
if (counts.length === 0) counts.push(200000);
if (programs.length === 0) programs.push({ label: 'kestrimor', binary: 'kestrimor' });

// 100 bytes per line with its line feed: "flood line 0000001 " + padding.
const script = (n) => `#!/bin/bash
[ "$1" = "-c" ] && exit 0
exec awk -v n=${n} 'BEGIN { pad = sprintf("%81s", ""); gsub(/ /, "x", pad); for (i = 1; i <= n; i++) printf "flood line %07d %s\\n", i, pad }'
`;

const mb = (kb) => (kb == null ? '?' : `${(kb / 1024).toFixed(1)} MB`);

async function runOnce(n, binary) {
  let scriptPath;
  const app = await launch({
    binary,
    fixturesBin: true,
    env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
    prepare: async (appDir) => {
      fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
      scriptPath = path.join(appDir, 'shell', 'main.sh');
      fs.writeFileSync(scriptPath, script(n), { mode: 0o755 });
    },
  });
  try {
    await app.waitFor(`return document.getElementById('version-text').textContent.includes('kestrimor_V2.2')`, {
      timeout: 30000,
    });
    await app.exec(`const m = document.getElementById('eula-modal'); if (m) m.style.display = 'none'; return true;`);
    const pw = await app.call('SetSudoPassword', PASSWORD);
    if (!pw.ok) throw new Error(`SetSudoPassword: ${pw.error}`);
    // The page switch takes the form into the working configuration; the image goes in after it.
    await app.execAsync(`const done = arguments[0];
      showPage('build').then(() => {
        window.__kestrimor.state.workingConfig = { iso: '/bench/base.iso', package: [], logo: [], driver: [], config: [], isovERSION: '' };
        done(true);
      });`);
    await app.waitFor(`return document.getElementById('build-page').classList.contains('active')`);
    // Start is pressed on a page at rest, as a user does: not while the page still fades in
    // (every frame of a fade repaints the whole page in software, and answers wait behind it).
    await app.waitFor(
      `return document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity)`,
    );

    // The script alone, in the same run, with the window at rest as it is when Start is pressed:
    // timed while the window still starts up, it shares the machine and looks slower than it is.
    // The median of three.
    const times = [];
    for (let i = 0; i < 3; i++) {
      const t = process.hrtime.bigint();
      const alone = spawnSync('bash', [scriptPath], { stdio: ['ignore', fs.openSync('/dev/null', 'w'), 'inherit'] });
      times.push(Number(process.hrtime.bigint() - t) / 1e6);
      if (alone.status !== 0) throw new Error(`script failed alone: ${alone.status}`);
    }
    const aloneMs = times.sort((a, b) => a - b)[1];

    const program = app.programPid();
    const web = children(program).filter((c) => /^WebKitWebProc/.test(c.name));
    const before = { program: status(program, 'VmRSS'), web: web.map((w) => status(w.pid, 'VmRSS')) };

    // Frame gaps from requestAnimationFrame timestamps, from Start to the outcome dialog.
    await app.exec(`
      const b = window.__bench = { gaps: 0, maxGap: 0, frames: 0, last: 0, done: 0, start: 0, running: true };
      // The end is the outcome dialog on screen, which waits for the whole log to be written.
      const modal = document.getElementById('message-modal');
      new MutationObserver(() => {
        if (!b.done && modal.style.display === 'flex') { b.done = performance.now(); b.running = false; }
      }).observe(modal, { attributes: true, attributeFilter: ['style'] });
      const tick = (ts) => {
        if (b.last) { const g = ts - b.last; if (g > b.maxGap) b.maxGap = g; if (g > 50) b.gaps += 1; }
        b.last = ts; b.frames += 1;
        if (b.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame((ts) => { b.last = ts; b.start = performance.now(); startBuild(); requestAnimationFrame(tick); });
      return true;`);
    const result = await app.waitFor(
      `const b = window.__bench;
      const notice = document.getElementById('message-modal-content');
      if (!b.done && getComputedStyle(document.getElementById('message-modal')).display !== 'none' && !window.__kestrimor.state.building)
        return { failed: notice.textContent };
      return b.done ? b : false;`,
      { timeout: 600000 },
    );
    if (result.failed) throw new Error(`the build did not start: ${result.failed}`);
    const dialog = await app.exec(`return getComputedStyle(document.getElementById('message-modal')).display !== 'none'
      && document.getElementById('message-modal-title').textContent`);
    // The whole log kept; a page that shows only the lines near the view tells it by script.
    // (read from the back end since the page reads only what it shows, so a promise there).
    const lines = await app.exec(`const k = window.__kestrimor;
      return Promise.resolve(k.logText ? k.logText() : document.getElementById('terminal-output').textContent)
        .then((text) => text.split('\\n').length - 1)`);
    const peak = { program: status(program, 'VmHWM'), web: web.map((w) => status(w.pid, 'VmHWM')) };
    return {
      n,
      aloneMs,
      pageMs: result.done - result.start,
      maxGap: result.maxGap,
      longGaps: result.gaps,
      frames: result.frames,
      dialog,
      lines,
      before,
      peak,
    };
  } finally {
    await app.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

for (const n of counts) {
  const results = new Map(programs.map((p) => [p.label, []]));
  for (let round = 0; round < rounds; round++) {
    // Rotate the order so neither side always runs right after the other.
    const order = programs.map((_, i) => programs[(i + round) % programs.length]);
    for (const p of order) {
      const r = await runOnce(n, p.binary);
      results.get(p.label).push(r);
      console.log(`${p.label}, round ${round + 1}: lines ${r.n} (${((r.n * 100) / 1e6).toFixed(1)} MB of log)`);
      console.log(`  script alone to /dev/null   ${r.aloneMs.toFixed(0)} ms`);
      console.log(
        `  Start → completion dialog   ${r.pageMs.toFixed(0)} ms  (${(r.pageMs / r.aloneMs).toFixed(2)}× the script alone; dialog "${r.dialog}")`,
      );
      console.log(`  log lines in the page       ${r.lines}`);
      console.log(
        `  longest frame gap           ${r.maxGap.toFixed(0)} ms  (${r.frames} frames, ${r.longGaps} gaps over 50 ms)`,
      );
      console.log(`  program  VmRSS before ${mb(r.before.program)}, VmHWM ${mb(r.peak.program)}`);
      r.peak.web.forEach((w, i) => console.log(`  web proc VmRSS before ${mb(r.before.web[i])}, VmHWM ${mb(w)}`));
    }
  }
  if (programs.length > 1 || rounds > 1) {
    // The script is the same for every program, and its time alone moves by a third between
    // rounds: set against the median of all of them, the programs' ratios move less.
    const pooled = median([...results.values()].flat().map((r) => r.aloneMs));
    console.log(`\nlines ${n}: medians of ${rounds} round(s); the script alone ${pooled.toFixed(0)} ms over the run`);
    console.log(
      `${'program'.padEnd(12)} ${'vs script'.padStart(10)} ${'vs run'.padStart(8)} ${'page ms'.padStart(8)} ${'max gap'.padStart(8)} ${'web HWM'.padStart(9)}`,
    );
    for (const p of programs) {
      const rs = results.get(p.label);
      const ratio = median(rs.map((r) => r.pageMs / r.aloneMs));
      const webPeak = median(rs.map((r) => r.peak.web.reduce((a, b) => a + (b ?? 0), 0)));
      console.log(
        `${p.label.padEnd(12)} ${`${ratio.toFixed(2)}×`.padStart(10)} ` +
          `${`${(median(rs.map((r) => r.pageMs)) / pooled).toFixed(2)}×`.padStart(8)} ${median(rs.map((r) => r.pageMs))
            .toFixed(0)
            .padStart(8)} ` +
          `${`${median(rs.map((r) => r.maxGap)).toFixed(0)} ms`.padStart(8)} ${mb(webPeak).padStart(9)}`,
      );
    }
  }
}
