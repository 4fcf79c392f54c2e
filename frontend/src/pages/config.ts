// Configuration page (placeholder until its own module lands).
// Owner of: the config page markup in index.html, styles/config.css, and the handlers below.

/** Start-up step: fill the form and the working configuration from the saved build.conf. */
export async function loadSavedConfig(): Promise<void> {}

/** Handlers the config page's markup calls by name (selectFile, selectMultipleFiles, ...). */
export const configGlobals: Record<string, unknown> = {};
