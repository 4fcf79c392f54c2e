// Benchmark (run by hand, not a test): the real program under Xvfb builds with a script that
// writes 100-byte lines without pause for SECONDS (default 15) while the build page shows them.
// Reports the program's and its web process's peak resident memory (VmHWM) and the slowest
// answer to a bound call (GetVersion, asked every 250 ms from the page during the flood).
//
//   node bench/flood_memory.mjs [--seconds 15] [label=path/to/kestrimor ...]
import fs from 'node:fs';
import path from 'node:path';
import { launch } from '../tests/e2e/harness.mjs';
import { children, status } from './proc.mjs';

const PASSWORD = 'bench-pw';
let seconds = 15;
const programs = [];
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--seconds') seconds = Number(process.argv[++i]);
  else if (a.includes('='))
    programs.push({ label: a.slice(0, a.indexOf('=')), binary: path.resolve(a.slice(a.indexOf('=') + 1)) });
  else throw new Error(`unknown argument ${a}`);
}
if (programs.length === 0) programs.push({ label: 'kestrimor', binary: 'kestrimor' });

const script = `#!/bin/bash
[ "$1" = "-c" ] && exit 0
timeout ${seconds} yes "flood $(printf 'x%.0s' $(seq 93))"
exit 0
`;

const mb = (kb) => (kb == null ? '?' : `${(kb / 1024).toFixed(0)} MB`);

for (const p of programs) {
  const app = await launch({
    binary: p.binary,
    fixturesBin: true,
    env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
    prepare: (appDir) => {
      fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
      fs.writeFileSync(path.join(appDir, 'shell', 'main.sh'), script, { mode: 0o755 });
    },
  });
  try {
    await app.waitFor(`return document.getElementById('version-text').textContent.length > 0`, { timeout: 30000 });
    await app.exec(`const m = document.getElementById('eula-modal'); if (m) m.style.display = 'none'; return true;`);
    if (!(await app.call('SetSudoPassword', PASSWORD)).ok) throw new Error('SetSudoPassword failed');
    await app.execAsync(`const done = arguments[0];
      showPage('build').then(() => {
        window.__kestrimor.state.workingConfig = { iso: '/bench/base.iso', package: [], logo: [], driver: [], config: [], isovERSION: '' };
        done(true);
      });`);
    const program = app.programPid();
    const web = children(program)
      .filter((c) => /^WebKitWebProc/.test(c.name))
      .map((c) => c.pid);
    await app.exec(`const b = window.__flood = { worst: 0, calls: 0, done: false };
      const modal = document.getElementById('message-modal');
      new MutationObserver(() => { if (modal.style.display === 'flex') b.done = true; })
        .observe(modal, { attributes: true, attributeFilter: ['style'] });
      const ask = () => {
        if (b.done) return;
        const t = performance.now();
        window.App.GetVersion().then(() => {
          const ms = performance.now() - t; if (ms > b.worst) b.worst = ms; b.calls += 1;
          setTimeout(ask, 250);
        });
      };
      startBuild(); setTimeout(ask, 250);
      return true;`);
    const result = await app.waitFor('return window.__flood.done && window.__flood', {
      timeout: (seconds + 600) * 1000,
    });
    console.log(`${p.label}: ${seconds} s flood`);
    console.log(`  program  VmHWM ${mb(status(program, 'VmHWM'))}`);
    web.forEach((w) => console.log(`  web proc VmHWM ${mb(status(w, 'VmHWM'))}`));
    console.log(`  GetVersion: slowest answer ${result.worst.toFixed(0)} ms of ${result.calls} calls`);
  } finally {
    await app.close();
  }
}
