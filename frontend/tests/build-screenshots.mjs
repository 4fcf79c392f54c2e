// Saves screenshots of the build page in its looks, both themes, for a look by eye (not a test).
// Usage: node tests/build-screenshots.mjs <out-dir> [width] [height]
// Uses the harness, so build first (npm run build, or KESTRIMOR_DIST_DIR).
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { deferred, openHarness } from './harness.mjs';

const outDir = resolve(process.argv[2] || '/tmp/kestrimor-build-shots');
const width = Number(process.argv[3] || 1280);
const height = Number(process.argv[4] || 800);
await mkdir(outDir, { recursive: true });

const LINES = [
  '[INFO] Starting build process...',
  '[INFO] Script: /opt/kestrimor/shell/main.sh',
  '[INFO] Build process started, PID: 48213',
  '[INFO] Starting image packaging process',
  'Mounting /images/debian-12.iso on /tmp/kestrimor/iso',
  '\u001b[32mcopying\u001b[0m squashfs filesystem (1.8 GiB)',
  'Installing package tool_1.0_amd64.deb',
  'Replacing the boot logo with logo-1920.png',
  'Adding kernel module nic-driver.ko ' + 'x'.repeat(150),
];

const OUTCOMES = {
  success: { status: 'success', message: '' },
  failed: { status: 'failed', message: 'exit status 3' },
  cancelled: { status: 'failed', message: 'Build cancelled by user', cancelled: true },
};

const h = await openHarness();
const settle = (app) => app.page.waitForTimeout(450); // let fades and the bar's transition end
try {
  for (const theme of ['dark', 'light']) {
    for (const [name, result] of [['running', null], ...Object.entries(OUTCOMES)]) {
      const cancel = deferred();
      const app = await h.open({
        viewport: { width, height },
        handlers: {
          GetSettings: { language: 'zh', theme },
          LoadConfig: { iso: '/images/debian-12.iso', package: [] },
          StartBuild: undefined,
          CancelBuild: () => cancel.promise,
        },
      });
      await app.page.evaluate(() => window.showPage('build'));
      await app.page.click('#build-btn');
      await app.page.waitForFunction(() => window.__kestrimor.state.building);
      for (const l of LINES) await app.emit('build:output', l);
      await app.emit('build:progress', 1);
      await settle(app);
      const tag = `${theme}-${width}`;
      if (!result) {
        await app.page.hover('.terminal-copy-btn');
        await app.page.screenshot({ path: `${outDir}/build-running-${tag}.png` });
        await app.page.click('#cancel-btn');
        await settle(app);
        await app.page.screenshot({ path: `${outDir}/build-cancelling-${tag}.png` });
      } else {
        await app.emit(
          'build:output',
          result.message ? `[INFO] ${result.message}` : '[INFO] Build completed successfully!',
        );
        await app.emit('build:complete', result);
        await settle(app);
        await app.page.screenshot({ path: `${outDir}/build-${name}-${tag}.png` });
        // The card under the dialog, seen without it.
        await app.page.evaluate(() => {
          document.getElementById('message-modal').style.visibility = 'hidden';
        });
        await app.page.screenshot({ path: `${outDir}/build-${name}-card-${tag}.png` });
      }
      cancel.resolve(undefined);
      await app.close();
    }
  }
} finally {
  await h.close();
}
console.log(outDir);
