// Saves screenshots of the configuration page, its dialogs and the image view in both themes
// for a look by eye (not a test). Usage: node tests/config-screenshots.mjs <out-dir> [width] [height]
// Build first (npm run build, or with KESTRIMOR_DIST_DIR as the harness reads it).
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { openHarness } from './harness.mjs';

const outDir = resolve(process.argv[2] || '/tmp/kestrimor-shots');
const width = Number(process.argv[3] || 1280);
const height = Number(process.argv[4] || 800);
await mkdir(outDir, { recursive: true });

const CONFIG = {
  iso: '/data/images/debian-12.5.0-amd64-netinst.iso',
  package: [
    '/srv/pkgs/htop_3.2.2-2_amd64.deb',
    '/srv/pkgs/a-rather-long-package-name-for-wrapping_1.0.0_amd64.deb',
    '/srv/pkgs/vim_9.0_amd64.deb',
  ],
  logo: ['/srv/logos/boot-splash.png'],
  driver: [],
  config: ['/srv/scripts/setup.sh', '/srv/scripts/post-install.run'],
  isovERSION: 'custom-2026',
};
const HISTORY =
  'Image: debian-12.5.0-amd64-netinst.iso\nv1.0  2026-05-01  base system\nv1.1  2026-06-12  + htop, vim <b>&amp;</b> drivers\nv2.0  2026-07-08  custom boot logo\n';

// Lets the fade-in animations finish before a picture.
const still = (page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished),
    ),
  );

const h = await openHarness();
try {
  for (const theme of ['dark', 'light']) {
    const app = await h.open({
      viewport: { width, height },
      handlers: {
        GetSettings: { language: 'zh', theme },
        LoadConfig: CONFIG,
        HasSudoPassword: false,
        ViewImageHistory: HISTORY,
      },
    });
    const tag = `${theme}-${width}`;
    await app.page.click('#step-2');
    await app.page.waitForSelector('#config-page.active');
    await still(app.page);
    await app.page.screenshot({ path: `${outDir}/config-${tag}.png` });
    await app.page.hover('#package-list .file-item:nth-child(1)');
    await app.page.screenshot({ path: `${outDir}/config-hover-${tag}.png` });
    await app.page.click('#view-image-btn');
    await app.page.waitForSelector('#password-modal', { state: 'visible' });
    await app.page.type('#password-input', 'secret');
    await still(app.page);
    await app.page.screenshot({ path: `${outDir}/password-${tag}.png` });
    await app.page.press('#password-input', 'Enter');
    await app.page.waitForSelector('.output-modal');
    await still(app.page);
    await app.page.screenshot({ path: `${outDir}/history-${tag}.png` });
    await app.close();
  }
} finally {
  await h.close();
}
console.log(`screenshots in ${outDir}`);
