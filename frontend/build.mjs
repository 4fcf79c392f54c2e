// Bundles the page into dist/: index.html, assets/app.js, assets/app.css.
// KESTRIMOR_DIST_DIR builds somewhere else (the test tier builds into its own build folder).
import * as esbuild from 'esbuild';
import { mkdir, copyFile, rm } from 'node:fs/promises';
import { resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
const out = resolve(process.env.KESTRIMOR_DIST_DIR || `${here}dist`);
await rm(out, { recursive: true, force: true });
await mkdir(`${out}/assets`, { recursive: true });
const script = await esbuild.build({
  entryPoints: { app: `${here}src/main.ts` },
  bundle: true,
  format: 'iife',
  target: ['es2020'],
  minify: true,
  sourcemap: false,
  outdir: `${out}/assets`,
  logLevel: 'warning',
  metafile: true,
});
// Modules that import each other load in an order that depends on who imports first; refuse them.
const cycle = importCycle(script.metafile.inputs);
if (cycle) {
  console.error(`import cycle in the page's modules: ${cycle.join(' -> ')}`);
  process.exit(1);
}
await esbuild.build({
  entryPoints: { app: `${here}styles/app.css` },
  bundle: true,
  minify: true,
  outdir: `${out}/assets`,
  logLevel: 'warning',
});
await copyFile(`${here}index.html`, `${out}/index.html`);

// The first cycle found in esbuild's import graph, as a list of files, or null.
function importCycle(inputs) {
  const done = new Set();
  const path = [];
  const visit = (file) => {
    const open = path.indexOf(file);
    if (open >= 0) return [...path.slice(open), file];
    if (done.has(file)) return null;
    path.push(file);
    for (const { path: next } of inputs[file]?.imports ?? []) {
      const found = visit(next);
      if (found) return found;
    }
    path.pop();
    done.add(file);
    return null;
  };
  for (const file of Object.keys(inputs)) {
    const found = visit(file);
    if (found) return found;
  }
  return null;
}
