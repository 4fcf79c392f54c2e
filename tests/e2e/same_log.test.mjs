// The build log is the same log everywhere: after a flood of 200,000 lines with bytes that are
// not UTF-8 and a line over 64 KiB, the log as the page reads it (its copy text and the lines on
// screen), the lines handed to "build:output" listeners, GetBuildStatus's output, the saved log
// file and the command line's output of the same script are equal line for line. Bytes that are not UTF-8 are compared after
// the same lossy decoding (U+FFFD, as TextDecoder does), which is what the page shows; the
// process id of the build is the one line that differs between two runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fixturesDir, launch } from './harness.mjs';

const PASSWORD = 'e2e pull pw';
const FLOOD = 200000;

// 200,000 lines of 100 bytes, two lines with invalid bytes, one of 70,000 bytes, one after it.
const SCRIPT = `#!/bin/bash
[ "$1" = "-c" ] && exit 0
awk -v n=${FLOOD} 'BEGIN { pad = sprintf("%81s", ""); gsub(/ /, "x", pad); for (i = 1; i <= n; i++) printf "flood line %07d %s\\n", i, pad }'
printf 'bad \\377\\376 bytes\\n'
printf 'cut caf\\303( here\\n'
head -c 70000 /dev/zero | tr '\\0' 'L'; echo
echo "[INFO] after the long line"
`;

const CONFIG = { iso: '/data/base.iso', package: [], logo: null, driver: null, config: null, isovERSION: '' };

const decode = (bytes) => new TextDecoder('utf-8').decode(bytes);
const lines = (text) => (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n');
const samePid = (list) => list.map((l) => l.replace(/^(\[INFO\] Build process started, PID: )\d+$/, '$1N'));

test(
  "the page's log, the listeners, the status, the saved log and the command line agree",
  { timeout: 280000 },
  async () => {
    const app = await launch({
      fixturesBin: true,
      env: { KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD },
      prepare: (appDir) => {
        fs.mkdirSync(path.join(appDir, 'shell'), { recursive: true });
        fs.writeFileSync(path.join(appDir, 'shell', 'main.sh'), SCRIPT, { mode: 0o755 });
      },
    });
    try {
      assert.equal((await app.call('SetSudoPassword', PASSWORD)).ok, true);
      await app.exec(`window.__pulled = []; window.__done = null;
      window.bridge.on('build:output', (line) => window.__pulled.push(line));
      window.bridge.on('build:complete', (r) => { window.__done = { r, lines: window.__pulled.length }; });
      return true;`);
      const started = await app.call('StartBuild', CONFIG);
      assert.equal(started.ok, true, JSON.stringify(started));
      const done = await app.waitFor('return window.__done', { timeout: 180000 });
      assert.equal(done.r.status, 'success', JSON.stringify(done.r));

      // Every line came before the outcome, and none after it.
      const pulled = lines(await app.exec(`return window.__pulled.join('\\n') + '\\n'`));
      assert.equal(pulled.length, done.lines);
      const flood = pulled.filter((l) => l.startsWith('flood line '));
      assert.equal(flood.length, FLOOD);
      const pad = 'x'.repeat(81);
      assert.ok(flood.every((l, i) => l === `flood line ${String(i + 1).padStart(7, '0')} ${pad}`));
      assert.ok(pulled.includes('bad \uFFFD\uFFFD bytes'), 'invalid bytes show as U+FFFD');
      assert.ok(pulled.includes('cut caf\uFFFD( here'));
      assert.equal(pulled.at(-1), '[INFO] Build completed successfully!');

      const status = await app.call('GetBuildStatus');
      assert.deepEqual(lines(status.value.output), pulled, 'GetBuildStatus output');

      const logs = path.join(app.home, '.local/state/kestrimor/logs');
      const [saved] = fs.readdirSync(logs).filter((n) => n.endsWith('.log'));
      const file = lines(decode(fs.readFileSync(path.join(logs, saved))));
      assert.equal(file.at(-1), '[OUTCOME] success');
      assert.deepEqual(file.filter((l) => !l.startsWith('# ')).slice(0, -1), pulled, 'saved log');

      // The page reads the same log: whole for its copy button, and its last lines on screen.
      const copied = lines(await app.exec('return window.__kestrimor.logText()'));
      assert.deepEqual(copied, pulled, "the page's log");
      await app.waitFor(`return document.getElementById('terminal-output').textContent.endsWith(arguments[0])`, {
        args: [`${pulled.at(-1)}\n`],
      });
      // The build page is not shown here: the log draws its newest lines for a view of no height.
      const screen = lines(await app.exec(`return document.getElementById('terminal-output').textContent`));
      assert.ok(screen.length > 5 && screen.length < 300, `${screen.length} lines on screen`);
      assert.deepEqual(screen, pulled.slice(-screen.length), 'the lines on screen');

      // The command line builds the same build.conf with the same script.
      const cli = spawnSync(
        path.join(app.appDir, 'kestrimor'),
        ['build', '--config', path.join(app.appDir, 'build.conf'), '--password-stdin'],
        {
          input: `${PASSWORD}\n`,
          env: {
            ...process.env,
            HOME: app.home,
            PATH: `${path.join(fixturesDir, 'bin')}:${process.env.PATH}`,
            KESTRIMOR_FAKE_SUDO_PASSWORD: PASSWORD,
            DISPLAY: '',
          },
          maxBuffer: 256 << 20,
          timeout: 120000,
        },
      );
      assert.equal(cli.status, 0, decode(cli.stderr));
      assert.deepEqual(samePid(lines(decode(cli.stdout))), samePid(pulled), 'command line output');
    } finally {
      await app.close();
    }
  },
);
