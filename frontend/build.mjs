// Bundles the page into dist/: index.html, assets/app.js, assets/app.css.
// KESTRIMOR_DIST_DIR builds somewhere else (the test tier builds into its own build folder).
import * as esbuild from 'esbuild';
import { mkdir, copyFile, rm } from 'node:fs/promises';
import { resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
const out = resolve(process.env.KESTRIMOR_DIST_DIR || `${here}dist`);
await rm(out, { recursive: true, force: true });
await mkdir(`${out}/assets`, { recursive: true });
await esbuild.build({
  entryPoints: { app: `${here}src/main.ts` },
  bundle: true,
  format: 'iife',
  target: ['es2020'],
  minify: true,
  sourcemap: false,
  outdir: `${out}/assets`,
  logLevel: 'warning',
});
await esbuild.build({
  entryPoints: { app: `${here}styles/app.css` },
  bundle: true,
  minify: true,
  outdir: `${out}/assets`,
  logLevel: 'warning',
});
await copyFile(`${here}index.html`, `${out}/index.html`);
