// Start-up: early script, the nine steps in order, each failing on its own, first render from the cache.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openHarness, reject } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const root = (app) =>
  app.page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    lang: document.documentElement.getAttribute('lang'),
  }));
const icons = (app) =>
  app.page.evaluate(() => ({
    sun: getComputedStyle(document.querySelector('.sun-icon')).display !== 'none',
    moon: getComputedStyle(document.querySelector('.moon-icon')).display !== 'none',
  }));
const text = (app, sel) => app.page.textContent(sel);
const stepClasses = (app) =>
  app.page.evaluate(() => [1, 2, 3].map((i) => document.getElementById(`step-${i}`).className));

describe('start-up with the settings held back', () => {
  // The page must render from the cache (or the defaults) and mark step 1 before any answer.
  const cases = [
    {
      name: 'empty cache',
      storage: undefined,
      settings: { language: 'zh', theme: 'dark' },
      first: { theme: 'dark', lang: 'zh' },
      final: { theme: 'dark', lang: 'zh' },
      cache: { theme_cache: 'dark', lang_cache: 'zh' },
    },
    {
      name: 'cache light, settings dark',
      storage: { theme_cache: 'light', lang_cache: 'zh' },
      settings: { language: 'zh', theme: 'dark' },
      first: { theme: 'light', lang: 'zh' },
      final: { theme: 'dark', lang: 'zh' },
      cache: { theme_cache: 'dark', lang_cache: 'zh' },
    },
    {
      name: 'cache en/dark, settings zh-tw/light',
      storage: { theme_cache: 'dark', lang_cache: 'en' },
      settings: { language: 'zh-tw', theme: 'light' },
      first: { theme: 'dark', lang: 'en' },
      final: { theme: 'light', lang: 'zh-tw' },
      cache: { theme_cache: 'light', lang_cache: 'zh-tw' },
    },
    {
      name: 'settings with empty fields keep zh and turn light',
      storage: { theme_cache: 'dark' },
      settings: { language: '', theme: '' },
      first: { theme: 'dark', lang: 'zh' },
      final: { theme: 'light', lang: 'zh' },
      cache: { theme_cache: 'dark', lang_cache: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const gate = deferred();
      const app = await h.open({
        storage: c.storage,
        waitStartup: false,
        handlers: { GetSettings: () => gate.promise },
      });
      await app.waitForCall('GetSettings');
      assert.deepEqual(await root(app), c.first);
      assert.deepEqual(await stepClasses(app), ['step-item active', 'step-item', 'step-item']);
      assert.deepEqual(await icons(app), { sun: true, moon: false }, 'the sun shows until step 6');
      assert.equal(await text(app, '#current-lang'), '简体中文');
      gate.resolve(c.settings);
      await app.ready();
      assert.deepEqual(await root(app), c.final);
      assert.deepEqual(await icons(app), { sun: c.final.theme === 'light', moon: c.final.theme === 'dark' });
      assert.deepEqual(await app.storage(), c.cache);
      assert.deepEqual(app.errors, []);
      await app.close();
    });
  }
});

describe('start-up outcome', () => {
  const cases = [
    {
      name: 'settings answered in English',
      settings: { language: 'en', theme: 'light' },
      storage: undefined,
      root: { theme: 'light', lang: 'en' },
      label: 'English',
      title: 'Welcome to Kestrimor',
      cache: { theme_cache: 'light', lang_cache: 'en' },
    },
    {
      name: 'GetSettings failing ends light and Chinese, cache untouched',
      settings: reject('settings unreadable'),
      storage: { theme_cache: 'dark', lang_cache: 'en' },
      root: { theme: 'light', lang: 'en' },
      label: '简体中文',
      title: '欢迎使用 Kestrimor',
      cache: { theme_cache: 'dark', lang_cache: 'en' },
      console: 'Failed to load settings: settings unreadable',
    },
    {
      name: 'broken local storage is ignored',
      settings: { language: 'en', theme: 'dark' },
      brokenStorage: true,
      root: { theme: 'dark', lang: 'en' },
      label: 'English',
      title: 'Welcome to Kestrimor',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await h.open({
        storage: c.storage,
        brokenStorage: c.brokenStorage,
        handlers: { GetSettings: c.settings },
      });
      assert.deepEqual(await root(app), c.root);
      assert.equal(await text(app, '#current-lang'), c.label);
      assert.equal(await text(app, '.welcome-title'), c.title);
      if (c.cache) assert.deepEqual(await app.storage(), c.cache);
      if (c.console) assert.ok(app.consoleLines.includes(c.console), app.consoleLines.join('\n'));
      assert.deepEqual(app.errors, []);
      await app.close();
    });
  }

  test('steps run in order and each failure is reported and passed over', async () => {
    const failing = ['GetSettings', 'GetLanguageResources', 'IsEULAAccepted', 'LoadConfig', 'GetVersion'];
    const handlers = Object.fromEntries(failing.map((m) => [m, reject(`${m} down`)]));
    const app = await h.open({ handlers, storage: { theme_cache: 'dark' } });
    assert.deepEqual(
      app.calls.map((c) => c.name).filter((n) => failing.includes(n)),
      failing,
    );
    for (const line of [
      'Failed to load settings: GetSettings down',
      'Failed to load language resources: GetLanguageResources down',
      'Failed to check EULA: IsEULAAccepted down',
      'Failed to load config: LoadConfig down',
      'Failed to load version info: GetVersion down',
    ]) {
      assert.ok(app.consoleLines.includes(line), `missing "${line}" in\n${app.consoleLines.join('\n')}`);
    }
    assert.deepEqual(app.subscribed, ['build:log', 'build:progress', 'build:complete']);
    // Step 6 still ran: the failed settings leave the light theme.
    assert.equal((await root(app)).theme, 'light');
    assert.equal(await app.page.isVisible('#message-modal'), false, 'no dialog for start-up failures');
    assert.deepEqual(app.errors, []);
    await app.close();
  });

  test('the agreement prompt opens without holding up the later steps', async () => {
    const app = await h.open({ handlers: { IsEULAAccepted: false, GetSettings: { language: 'en', theme: 'dark' } } });
    assert.equal(await app.page.isVisible('#eula-modal'), true);
    // The texts were applied before the prompt, so the dialog speaks the current language.
    assert.equal(await text(app, '#eula-accept-btn'), 'Accept');
    assert.ok(app.callsOf('GetVersion').length === 1 && app.callsOf('LoadConfig').length === 1);
    await app.close();
  });
});
