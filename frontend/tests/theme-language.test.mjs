// Theme toggle, language list and switch, text tables and the fallback tables.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openHarness, reject, SERVED_TEXTS, until } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const theme = (app) => app.page.getAttribute('html', 'data-theme');
const lang = (app) => app.page.getAttribute('html', 'lang');
const shown = (app, sel) =>
  app.page.evaluate((s) => getComputedStyle(document.querySelector(s)).display !== 'none', sel);
const text = (app, sel) => app.page.textContent(sel);
const listOpen = (app) =>
  app.page.evaluate(() => document.getElementById('lang-dropdown').classList.contains('active'));

async function chooseLanguage(app, code) {
  await app.page.click('.lang-btn');
  await app.page.click(`.lang-option[data-lang="${code}"]`);
}

describe('theme toggle', () => {
  const cases = [
    { name: 'dark to light, saved', start: 'dark', save: undefined, after: 'light', cache: 'light' },
    { name: 'light to dark, saved', start: 'light', save: undefined, after: 'dark', cache: 'dark' },
    {
      name: 'failing save keeps the change but not the cache',
      start: 'dark',
      save: reject('read-only settings'),
      after: 'light',
      cache: 'dark',
      console: 'Failed to save theme: read-only settings',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await h.open({ handlers: { GetSettings: { language: 'zh', theme: c.start }, SetTheme: c.save } });
      await app.page.click('.theme-btn');
      await app.waitForCall('SetTheme');
      assert.deepEqual(
        app.callsOf('SetTheme').map((x) => x.args),
        [[c.after]],
      );
      assert.equal(await theme(app), c.after);
      assert.equal(await shown(app, '.moon-icon'), c.after === 'dark');
      assert.equal(await shown(app, '.sun-icon'), c.after === 'light');
      await app.page.waitForFunction((v) => localStorage.getItem('theme_cache') === v, c.cache);
      if (c.console) {
        await until(() => app.consoleLines.includes(c.console), { message: c.console });
        await app.settled();
        assert.equal((await app.storage()).theme_cache, c.cache);
      }
      await app.close();
    });
  }

  test('a refusing local storage does not stop a saved change', async () => {
    const app = await h.open({ brokenStorage: true });
    await app.page.click('.theme-btn');
    await chooseLanguage(app, 'en');
    await app.page.waitForFunction(() => document.getElementById('version-text').textContent.startsWith('Version '));
    assert.equal(await theme(app), 'light');
    assert.equal(await lang(app), 'en');
    assert.deepEqual(app.errors, []);
    assert.deepEqual(
      app.consoleLines.filter((l) => l.startsWith('Failed')),
      [],
    );
    await app.close();
  });

  test('a click before step 6 shows at once and step 6 applies the settings again', async () => {
    const gate = deferred();
    const app = await h.open({ waitStartup: false, handlers: { GetSettings: () => gate.promise } });
    await app.waitForCall('GetSettings');
    await app.page.click('.theme-btn'); // the current theme starts as light, so this makes it dark
    await app.waitForCall('SetTheme');
    assert.equal(await theme(app), 'dark');
    assert.equal(await shown(app, '.moon-icon'), true);
    gate.resolve({ language: 'zh', theme: 'light' });
    await app.ready();
    assert.equal(await theme(app), 'light');
    assert.equal(await shown(app, '.sun-icon'), true);
    await app.close();
  });
});

describe('language list', () => {
  test('opens and closes on its button, closes on an outside click and on a choice', async () => {
    const app = await h.open();
    assert.equal(await app.page.isVisible('#lang-dropdown'), false);
    await app.page.click('.lang-btn');
    assert.equal(await app.page.isVisible('#lang-dropdown'), true);
    await app.page.click('.lang-btn');
    assert.equal(await listOpen(app), false);
    await app.page.click('.lang-btn');
    await app.page.click('.welcome-subtitle');
    assert.equal(await listOpen(app), false);
    await app.page.click('.lang-btn');
    await app.page.click('.theme-btn'); // outside the selector, although inside the header
    assert.equal(await listOpen(app), false);
    await chooseLanguage(app, 'zh-tw');
    assert.equal(await listOpen(app), false);
    await app.close();
  });
});

describe('language switch', () => {
  test('accepted: texts, label, lang attribute, cache, tables reloaded, footer', async () => {
    const app = await h.open();
    await app.page.evaluate(() => {
      document.querySelector('.welcome-title').textContent = 'written by someone else';
    });
    await chooseLanguage(app, 'en');
    await app.page.waitForFunction(() => document.getElementById('version-text').textContent.startsWith('Version '));
    assert.deepEqual(
      app.callsOf('SetLanguage').map((c) => c.args),
      [['en']],
    );
    assert.equal(app.callsOf('GetLanguageResources').length, 2);
    assert.equal(await text(app, '.welcome-title'), 'Welcome to Kestrimor', 'marked elements are reset on a switch');
    assert.equal(await text(app, '#current-lang'), 'English');
    assert.equal(await text(app, '#step-2 .step-label'), 'Configure');
    assert.equal(await app.page.getAttribute('#iso-path', 'placeholder'), SERVED_TEXTS.en.iso_path_placeholder);
    assert.equal(await lang(app), 'en');
    assert.equal((await app.storage()).lang_cache, 'en');
    await app.close();
  });

  test('refused save: shows the new language, leaves the cache and the lang attribute', async () => {
    const app = await h.open({ storage: { lang_cache: 'zh' }, handlers: { SetLanguage: reject('disk full') } });
    await chooseLanguage(app, 'en');
    await app.page.waitForFunction(() => document.getElementById('version-text').textContent.startsWith('Version '));
    assert.equal(await text(app, '.welcome-title'), 'Welcome to Kestrimor');
    assert.equal(await text(app, '#current-lang'), 'English');
    assert.equal(await lang(app), 'zh');
    assert.equal((await app.storage()).lang_cache, 'zh');
    assert.equal(app.callsOf('GetLanguageResources').length, 1, 'tables are not reloaded');
    assert.ok(app.consoleLines.includes('Failed to switch language: disk full'), app.consoleLines.join('\n'));
    await app.close();
  });

  test('the same language again saves again and reapplies', async () => {
    const app = await h.open();
    await app.page.evaluate(() => {
      document.querySelector('.welcome-subtitle').textContent = 'changed';
    });
    await chooseLanguage(app, 'zh');
    await app.waitForCall('GetLanguageResources', 2);
    await app.page.waitForFunction(() => document.querySelector('.welcome-subtitle').textContent !== 'changed');
    assert.deepEqual(
      app.callsOf('SetLanguage').map((c) => c.args),
      [['zh']],
    );
    assert.equal(await text(app, '.welcome-subtitle'), SERVED_TEXTS.zh.welcome_description);
    await app.close();
  });

  // zh-tw leaves the file-card texts empty: they keep whatever showed before.
  const emptyCases = [
    {
      name: 'start in zh-tw keeps the markup texts',
      start: 'zh-tw',
      switchTo: null,
      title: '软件包文件',
      hint: '点击标签空白处选择软件包',
      welcome: '歡迎使用 Kestrimor',
    },
    {
      name: 'switch en → zh-tw keeps the English texts',
      start: 'en',
      switchTo: 'zh-tw',
      title: SERVED_TEXTS.en.package_files,
      hint: SERVED_TEXTS.en.click_to_select_package,
      welcome: '歡迎使用 Kestrimor',
    },
  ];
  for (const c of emptyCases) {
    test(c.name, async () => {
      const app = await h.open({ handlers: { GetSettings: { language: c.start, theme: 'dark' } } });
      if (c.switchTo) {
        await chooseLanguage(app, c.switchTo);
        await app.waitForCall('GetLanguageResources', 2);
        await app.page.waitForFunction(() => document.getElementById('current-lang').textContent === '繁體中文');
      }
      assert.equal(await text(app, '[data-i18n="package_files"]'), c.title);
      assert.equal(await text(app, '#package-empty'), c.hint);
      assert.equal(await text(app, '.welcome-title'), c.welcome);
      await app.close();
    });
  }

  test('a code outside the tables reads the zh table and leaves the label empty', async () => {
    const app = await h.open({ handlers: { GetSettings: { language: 'fr', theme: 'dark' } } });
    assert.equal(await text(app, '#current-lang'), '');
    assert.equal(await text(app, '.welcome-title'), SERVED_TEXTS.zh.welcome_title);
    await app.close();
  });
});

describe('text tables', () => {
  // The served tables have no "confirm"; the fallback tables do.
  const cases = [
    { tables: 'served', language: 'zh', confirm: '确认', imageVersion: '镜像命名' },
    { tables: 'served', language: 'en', confirm: '确认', imageVersion: 'Image Name' },
    { tables: 'served', language: 'zh-tw', confirm: '确认', imageVersion: '鏡像命名' },
    { tables: 'fallback', language: 'zh', confirm: '确认', imageVersion: '镜像版本' },
    { tables: 'fallback', language: 'en', confirm: 'Confirm', imageVersion: 'Image Version' },
    { tables: 'fallback', language: 'zh-tw', confirm: '確認', imageVersion: '鏡像版本' },
  ];
  for (const c of cases) {
    test(`${c.tables} tables in ${c.language}`, async () => {
      const handlers = { GetSettings: { language: c.language, theme: 'dark' } };
      if (c.tables === 'fallback') handlers.GetLanguageResources = reject('no tables');
      const app = await h.open({ handlers });
      if (c.tables === 'fallback') {
        assert.ok(
          app.consoleLines.includes('Failed to load language resources: no tables'),
          app.consoleLines.join('\n'),
        );
      }
      assert.equal(await text(app, '[data-i18n="image_version"]'), c.imageVersion);
      // Open the message dialog through the page switch's building notice.
      await app.page.evaluate(() => {
        window.__kestrimor.state.building = true;
        void window.showPage('config');
      });
      await app.page.waitForSelector('#message-modal', { state: 'visible' });
      assert.equal(await text(app, '#message-confirm-btn'), c.confirm);
      await app.page.click('#message-confirm-btn');
      await app.close();
    });
  }

  test('with the fallback tables the keys they lack keep the markup texts', async () => {
    const app = await h.open({
      handlers: {
        GetSettings: { language: 'en', theme: 'dark' },
        GetLanguageResources: reject('x'),
        IsEULAAccepted: false,
      },
    });
    assert.equal(await text(app, '.welcome-title'), 'Welcome to Kestrimor');
    assert.equal(await text(app, '.eula-link'), '查看许可协议');
    assert.equal(await text(app, '#eula-modal h3'), '最终用户许可协议');
    assert.equal(await text(app, '[data-i18n="package_files"]'), '软件包文件');
    await app.close();
  });
});
