// Saves screenshots of the page in both themes for a look by eye (not a test).
// Usage: node tests/screenshot.mjs <out-dir> [width] [height]
// Uses the harness, so build first (npm run build, or KESTRIMOR_DIST_DIR).
import { mkdir, readFile } from 'node:fs/promises';
import { resolve } from 'node:path';
import { openHarness } from './harness.mjs';

const outDir = resolve(process.argv[2] || '/tmp/kestrimor-shots');
const width = Number(process.argv[3] || 1280);
const height = Number(process.argv[4] || 800);
await mkdir(outDir, { recursive: true });
const eula = await readFile(new URL('../../docs/EULA', import.meta.url), 'utf8').catch(() => 'KESTRIMOR EULA');
const h = await openHarness();
try {
  for (const theme of ['dark', 'light']) {
    for (const language of ['zh', 'en']) {
      const app = await h.open({
        viewport: { width, height },
        handlers: { GetSettings: { language, theme }, IsEULAAccepted: language !== 'en', GetEULA: eula },
      });
      const tag = `${theme}-${language}-${width}`;
      await app.page.waitForTimeout(400); // let the fade-in animations finish before the picture
      await app.page.screenshot({ path: `${outDir}/welcome-${tag}.png` });
      if (language === 'zh') {
        await app.page.click('.lang-btn');
        await app.page.screenshot({ path: `${outDir}/langlist-${tag}.png` });
        await app.page.mouse.click(5, height - 120);
        await app.page.evaluate(() => window.showDescription('iso'));
        await app.page.waitForTimeout(400);
        await app.page.screenshot({ path: `${outDir}/description-${tag}.png` });
        await app.page.evaluate(() => window.closeDescriptionModal());
        await app.page.evaluate(() => window.showPage('build'));
        await app.page.evaluate(() => {
          window.__kestrimor.state.building = true;
          void window.showPage('welcome');
        });
        await app.page.waitForTimeout(400);
        await app.page.screenshot({ path: `${outDir}/message-${tag}.png` });
      } else {
        await app.page.waitForSelector('#eula-modal', { state: 'visible' });
        await app.page.screenshot({ path: `${outDir}/eula-${tag}.png` });
      }
      await app.close();
    }
  }
} finally {
  await h.close();
}
console.log(outDir);
