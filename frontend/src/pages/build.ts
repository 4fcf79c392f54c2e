// Build page (placeholder until its own module lands).
// Owner of: the build page markup in index.html, styles/build.css, and the handlers below.
import type { BuildComplete } from '../bridge';

export function onBuildOutput(_line: unknown): void {}
export function onBuildProgress(_percent: unknown): void {}
export function onBuildComplete(_result: BuildComplete): void {}

/** Handlers the build page's markup calls by name (startBuild, cancelBuild, ...). */
export const buildGlobals: Record<string, unknown> = {};
