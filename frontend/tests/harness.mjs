// Browser test harness (Chromium gets a fresh temporary profile per launch): the built page (frontend/dist, or $KESTRIMOR_DIST_DIR) served on 127.0.0.1,
// Debian's Chromium driven by playwright-core, and a fake bridge whose answers each test scripts.
//
// How to use it in a page test (frontend/tests/<name>.test.mjs, run by `node --test`):
//
//   import { after, before, describe, test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { openHarness, reject, deferred } from './harness.mjs';
//
//   let h;
//   before(async () => { h = await openHarness(); });   // one browser and one server per file
//   after(() => h.close());
//
//   test('continue with a stored password', async () => {
//     const app = await h.open({                          // fresh context: empty localStorage
//       handlers: {                                       // per bound method; defaults below
//         LoadConfig: { iso: '/img/a.iso', package: [] },  //   a plain value resolves with it
//         HasSudoPassword: () => true,                     //   a function gets the call's args
//         SetSudoPassword: reject('密码错误'),              //   reject(text) rejects with text
//       },
//     });                                                 // waits for the start-up sequence
//     await app.page.click('text=继续');                  // real clicks and keys
//     await app.waitForCall('SaveConfig');
//     assert.deepEqual(app.callsOf('SaveConfig').at(-1).args[0].iso, '/img/a.iso');
//     app.setHandler('HasSudoPassword', () => false);     // change answers at any time
//     await app.emit('build:output', 'line 1');           // deliver a back-end event
//     await app.close();
//   });
//
// open() options:
//   handlers      {Method: value | (…args) => value | Promise}; a thrown string/Error rejects
//                 the call with that text. Unlisted methods use DEFAULT_HANDLERS; unknown ones
//                 reject with "unknown method: <name>".
//   storage       {theme_cache, lang_cache, …} written to localStorage before the first load.
//   brokenStorage true: every access to window.localStorage throws.
//   waitStartup   false: return right after navigation instead of after start-up step 9.
//   viewport      {width, height}; default 1280x800.
//   logLines      the fake back end keeps only the last this many log lines (default: all).
// A "build:output" emitted goes into the fake back end's log (which the page reads through
// GetBuildLog/GetBuildLogText, answered in the page and not counted in `calls`) and to any
// listener of that name; StartBuild empties the log and counts a new build.
// The returned app object: page, calls [{name,args}], callsOf(name), waitForCall(name, n),
// emit(event, arg), setHandler(name, h), settled() (every call so far answered and handled), consoleLines (text of every console message),
// errors (uncaught page errors), closeRequests(), storage(), reload(), close().
// deferred() gives {promise, resolve, reject} for answers a test releases itself.
// until(fn) polls a Node-side condition with a deadline (no fixed sleeps).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium } from 'playwright-core';

const here = new URL('.', import.meta.url).pathname;
export const DIST_DIR = resolve(process.env.KESTRIMOR_DIST_DIR || join(here, '..', 'dist'));
export const SERVED_TEXTS = JSON.parse(readFileSync(join(here, 'fixtures', 'served-texts.json'), 'utf8'));
export const VERSION = 'kestrimor_V2.2_2026-07-08';
// The back end's marker line for trimmed lines, with only {count} left to fill.
const WORDING = JSON.parse(readFileSync(join(here, '..', '..', 'common', 'log_wording.json'), 'utf8'));
const LOG_MARKER = WORDING.logTrimmed
  .replace('{which}', WORDING.inMemory.which)
  .replace('{where}', WORDING.inMemory.where);

/** Answers for a program with default settings, an accepted agreement and no saved choices. */
export const DEFAULT_HANDLERS = {
  GetVersion: VERSION,
  GetSettings: { language: 'zh', theme: 'dark', eulaAccepted: true, lastSelectedPaths: {} },
  SetTheme: undefined,
  SetLanguage: undefined,
  GetLanguageResources: () => structuredClone(SERVED_TEXTS),
  IsEULAAccepted: true,
  GetEULA: 'KESTRIMOR END USER LICENSE AGREEMENT\n\n1. Grant of licence.\n',
  AcceptEULA: undefined,
  LoadConfig: {},
  SaveConfig: undefined,
  HasSudoPassword: true,
  SetSudoPassword: undefined,
  TrackEvent: undefined,
};

export function reject(text) {
  return () => {
    throw text;
  };
}

export function deferred() {
  let resolveFn;
  let rejectFn;
  const promise = new Promise((res, rej) => {
    resolveFn = res;
    rejectFn = rej;
  });
  return { promise, resolve: resolveFn, reject: rejectFn };
}

export async function until(fn, { timeout = 5000, interval = 20, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function startServer(root) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, '') || 'index.html';
    const file = resolve(root, rel);
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': MIME[extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok(server));
  });
}

// Runs in the page before any of its own scripts. Per-test options travel in the query string,
// so one page serves every test of a file.
function installFakeBridge() {
  const params = new URLSearchParams(location.search);
  const run = params.get('fakeRun') || '';
  const options = JSON.parse(params.get('fakeOptions') || '{}');
  const listeners = {};
  const deliver = (event, arg) => (listeners[event] || []).forEach((h) => h(arg));
  // The back end's log, as the page reads it: numbered lines, the oldest beyond `logLines` dropped,
  // one "build:log" notice until the page reads again, emptied by each start.
  const log = { build: 0, first: 0, lines: [], noticeSent: false, cap: options.logLines || 0 };
  const logTrim = () => {
    const over = log.cap ? log.lines.length - log.cap : 0;
    if (over > 0) {
      log.lines.splice(0, over);
      log.first += over;
    }
  };
  const logAppend = (entry) => {
    for (const line of String(entry).split('\n')) log.lines.push(line);
    if (log.cap && log.lines.length > 2 * log.cap) logTrim();
    if (!log.noticeSent) {
      log.noticeSent = true;
      deliver('build:log', log.first + log.lines.length);
    }
  };
  // Answered later, as the back end does: the read sees every line sent before it is answered.
  const logCalls = {
    GetBuildLog: (from, count) => {
      log.noticeSent = false;
      logTrim();
      const total = log.first + log.lines.length;
      const start = from < 0 ? Math.max(log.first, total - count) : Math.max(from, log.first);
      const lines = log.lines.slice(start - log.first, start - log.first + count);
      return { build: log.build, first: log.first, total, from: start, lines };
    },
    GetBuildLogText: (build, from) => {
      logTrim();
      const start = build === log.build ? from : 0;
      const kept = log.lines.slice(Math.max(0, start - log.first));
      const marker = start < log.first ? `${options.logMarker.replace('{count}', log.first - start)}\n` : '';
      return marker + kept.map((l) => `${l}\n`).join('');
    },
  };
  const call = (name, ...args) => {
    if (logCalls[name]) return new Promise((ok) => setTimeout(ok, 0)).then(() => logCalls[name](...args));
    if (name === 'StartBuild') Object.assign(log, { build: log.build + 1, first: 0, lines: [], noticeSent: false });
    return window.__fakeBridgeCall(run, String(name), args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  };
  window.bridge = {
    call,
    on(event, handler) {
      (listeners[event] ||= []).push(handler);
      window.__fakeBridgeOn(run, String(event));
    },
  };
  window.App = new Proxy({}, { get: (_, name) => (typeof name === 'string' ? (...a) => call(name, ...a) : undefined) });
  window.__fakeBridgeEmit = (event, arg) => {
    if (event === 'build:output') logAppend(arg);
    deliver(event, arg);
  };
  window.__closeRequests = 0;
  window.close = () => {
    window.__closeRequests += 1;
  };
  // A new run starts from empty storage; a reload within the run keeps it.
  if (sessionStorage.getItem('__fakeRun') !== run) {
    sessionStorage.setItem('__fakeRun', run);
    localStorage.clear();
    for (const [k, v] of Object.entries(options.storage || {})) localStorage.setItem(k, v);
  }
  if (options.brokenStorage) {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new DOMException('storage is disabled', 'SecurityError');
      },
    });
  }
}

export async function openHarness() {
  const server = await startServer(DIST_DIR);
  const baseURL = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({
    executablePath: process.env.KESTRIMOR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  let current = null;
  let runs = 0;

  page.on('console', (msg) => current?.consoleLines.push(msg.text()));
  page.on('pageerror', (err) => current?.errors.push(err.message));
  await context.exposeBinding('__fakeBridgeCall', async (_source, run, name, args) => {
    const app = current;
    if (!app || app.run !== run) return { ok: false, error: 'stale page' };
    app.calls.push({ name, args });
    if (!Object.prototype.hasOwnProperty.call(app.table, name)) return { ok: false, error: `unknown method: ${name}` };
    const h = app.table[name];
    app.pending += 1;
    try {
      const value = typeof h === 'function' ? await h(...args) : structuredClone(h);
      return { ok: true, value };
    } catch (err) {
      return { ok: false, error: err instanceof Error ? err.message : String(err) };
    } finally {
      app.pending -= 1;
    }
  });
  await context.exposeBinding('__fakeBridgeOn', (_source, run, event) => {
    if (current && current.run === run) current.subscribed.push(event);
  });
  await context.addInitScript(installFakeBridge);

  async function open(options = {}) {
    const {
      handlers = {},
      storage,
      brokenStorage = false,
      waitStartup = true,
      viewport = { width: 1280, height: 800 },
      logLines = 0,
    } = options;
    runs += 1;
    const run = `${process.pid}-${runs}`;
    const calls = [];
    const subscribed = [];
    const app = {
      run,
      page,
      context,
      table: { ...DEFAULT_HANDLERS, ...handlers },
      calls,
      pending: 0,
      subscribed,
      consoleLines: [],
      errors: [],
      callsOf: (name) => calls.filter((c) => c.name === name),
      waitForCall: (name, count = 1) =>
        until(() => calls.filter((c) => c.name === name).length >= count, { message: `${count}× ${name}` }),
      setHandler(name, h) {
        app.table[name] = h;
      },
      emit: (event, arg) => page.evaluate(([e, a]) => window.__fakeBridgeEmit(e, a), [event, arg]),
      closeRequests: () => page.evaluate(() => window.__closeRequests),
      storage: () =>
        page.evaluate(() => ({
          theme_cache: localStorage.getItem('theme_cache'),
          lang_cache: localStorage.getItem('lang_cache'),
        })),
      /** Waits until every call made so far has been answered and the page has handled the answers. */
      async settled() {
        await until(() => app.pending === 0, { message: 'pending bridge calls' });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      },
      /** Waits until the start-up sequence has subscribed to the build events (its last step). */
      ready: () => until(() => subscribed.includes('build:complete'), { message: 'start-up sequence' }),
      /** A restart of the page with the same storage and handlers. */
      async reload() {
        subscribed.length = 0;
        await page.reload();
        await app.ready();
      },
      async close() {
        if (current === app) current = null;
        await page.goto('about:blank');
      },
    };
    current = app;
    await page.setViewportSize(viewport);
    const fakeOptions = { storage, brokenStorage, logLines, logMarker: LOG_MARKER };
    const query = new URLSearchParams({ fakeRun: run, fakeOptions: JSON.stringify(fakeOptions) });
    await page.goto(`${baseURL}?${query}`);
    if (waitStartup) await app.ready();
    return app;
  }

  return {
    browser,
    baseURL,
    open,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}
