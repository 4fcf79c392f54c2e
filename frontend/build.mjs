// Bundles the page into dist/: index.html, assets/app.js, assets/app.css.
import * as esbuild from 'esbuild';
import { mkdir, copyFile, rm } from 'node:fs/promises';

const here = new URL('.', import.meta.url).pathname;
await rm(`${here}dist`, { recursive: true, force: true });
await mkdir(`${here}dist/assets`, { recursive: true });
await esbuild.build({
  entryPoints: { app: `${here}src/main.ts` },
  bundle: true,
  format: 'iife',
  target: ['es2020'],
  minify: true,
  sourcemap: false,
  outdir: `${here}dist/assets`,
  logLevel: 'warning',
});
await esbuild.build({
  entryPoints: { app: `${here}styles/app.css` },
  bundle: true,
  minify: true,
  outdir: `${here}dist/assets`,
  logLevel: 'warning',
});
await copyFile(`${here}index.html`, `${here}dist/index.html`);
