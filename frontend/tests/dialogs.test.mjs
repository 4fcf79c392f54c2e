// Message dialog, description dialog and the licence-agreement dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openHarness, reject, SERVED_TEXTS, until } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const text = (app, sel) => app.page.textContent(sel);
const visible = (app, sel) => app.page.isVisible(sel);

// The building notice of the page switch is the frame's own way into the message dialog.
async function openNotice(app, flag = 'n1') {
  await app.page.evaluate((f) => {
    window.__kestrimor.state.building = true;
    window.showPage('config').then(() => {
      window[f] = true;
    });
  }, flag);
  await app.page.waitForSelector('#message-modal', { state: 'visible' });
}
const resolved = (app, flag) => app.page.evaluate((f) => window[f] === true, flag);

describe('message dialog', () => {
  const dismissals = [
    { name: 'confirm button', act: (app) => app.page.click('#message-confirm-btn') },
    { name: 'Enter anywhere', act: (app) => app.page.keyboard.press('Enter') },
    { name: 'Escape anywhere', act: (app) => app.page.keyboard.press('Escape') },
  ];
  for (const d of dismissals) {
    test(`dismissed by the ${d.name}`, async () => {
      const app = await h.open();
      await openNotice(app);
      assert.equal(await text(app, '#message-modal-title'), '提示');
      assert.equal(await text(app, '#message-modal-content'), SERVED_TEXTS.zh.build_running);
      assert.equal(await resolved(app, 'n1'), false);
      await d.act(app);
      await app.page.waitForSelector('#message-modal', { state: 'hidden' });
      await app.page.waitForFunction(() => window.n1 === true);
      assert.equal(await app.page.evaluate(() => document.querySelector('.page.active').id), 'welcome-page');
      await app.close();
    });
  }

  test('a click on the dimmed area does nothing', async () => {
    const app = await h.open();
    await openNotice(app);
    await app.page.mouse.click(10, 400);
    assert.equal(await visible(app, '#message-modal'), true);
    await app.close();
  });

  test('Enter dismisses without pressing the focused button behind the dialog', async () => {
    const app = await h.open();
    await app.page.focus('.theme-btn');
    await openNotice(app);
    await app.page.keyboard.press('Enter');
    await app.page.waitForSelector('#message-modal', { state: 'hidden' });
    assert.equal(app.callsOf('SetTheme').length, 0);
    await app.close();
  });

  test('two openings: the later texts show and one dismissal fulfils both', async () => {
    const app = await h.open({ handlers: { GetSettings: { language: 'en', theme: 'dark' } } });
    await openNotice(app, 'n1');
    await app.page.evaluate(() => window.switchLanguage('zh'));
    await app.page.waitForFunction(() => document.getElementById('current-lang').textContent === '简体中文');
    await openNotice(app, 'n2');
    assert.equal(await text(app, '#message-modal-content'), SERVED_TEXTS.zh.build_running);
    await app.page.keyboard.press('Escape');
    await app.page.waitForFunction(() => window.n1 === true && window.n2 === true);
    // Both openings detached their listeners: a new opening needs its own dismissal.
    await openNotice(app, 'n3');
    assert.equal(await visible(app, '#message-modal'), true);
    await app.close();
  });

  test('texts from the tables are set as plain text', async () => {
    const tables = structuredClone(SERVED_TEXTS);
    tables.zh.build_running = '<b>构建</b> & <i>进行中</i>\nline two';
    const app = await h.open({ handlers: { GetLanguageResources: tables } });
    await openNotice(app);
    assert.equal(await text(app, '#message-modal-content'), '<b>构建</b> & <i>进行中</i>\nline two');
    assert.equal(await app.page.evaluate(() => document.querySelector('#message-modal-content b')), null);
    await app.close();
  });
});

describe('description dialog', () => {
  const items = ['iso', 'package', 'logo', 'driver', 'config', 'version'];
  test('each item shows its title and content in the current language', async () => {
    const app = await h.open({ handlers: { GetSettings: { language: 'en', theme: 'light' } } });
    for (const item of items) {
      await app.page.evaluate((i) => window.showDescription(i), item);
      assert.equal(await text(app, '#desc-modal h3'), SERVED_TEXTS.en[`${item}_desc_title`]);
      assert.equal(await text(app, '#desc-modal .modal-body p'), SERVED_TEXTS.en[`${item}_desc_content`]);
      assert.equal(await text(app, '#desc-modal .modal-footer .btn'), 'Close');
      assert.equal(await app.page.locator('#desc-modal').count(), 1, 'reopening replaces the dialog');
    }
    await app.close();
  });

  test('an item outside the table opens nothing', async () => {
    const app = await h.open();
    await app.page.evaluate(() => window.showDescription('kernel'));
    assert.equal(await app.page.locator('#desc-modal').count(), 0);
    await app.close();
  });

  test('empty texts fall back to "说明" and an empty content', async () => {
    const tables = structuredClone(SERVED_TEXTS);
    tables.zh.logo_desc_title = '';
    tables.zh.logo_desc_content = '';
    const app = await h.open({ handlers: { GetLanguageResources: tables } });
    await app.page.evaluate(() => window.showDescription('logo'));
    assert.equal(await text(app, '#desc-modal h3'), '说明');
    assert.equal(await text(app, '#desc-modal .modal-body p'), '');
    await app.close();
  });

  const closers = [
    { name: '× mark', act: (app) => app.page.click('#desc-modal .modal-close') },
    { name: 'footer button', act: (app) => app.page.click('#desc-modal .modal-footer .btn') },
    { name: 'dimmed area', act: (app) => app.page.mouse.click(8, 400) },
  ];
  for (const c of closers) {
    test(`closes on the ${c.name}`, async () => {
      const app = await h.open();
      await app.page.evaluate(() => window.showDescription('driver'));
      await app.page.click('#desc-modal .modal-body'); // inside the box: stays
      await app.page.keyboard.press('Escape'); // keys do nothing
      assert.equal(await app.page.locator('#desc-modal').count(), 1);
      await c.act(app);
      assert.equal(await app.page.locator('#desc-modal').count(), 0);
      await app.close();
    });
  }

  test('the info buttons of the configuration cards open it without a file dialog', async () => {
    const app = await h.open();
    await app.page.evaluate(() => window.showPage('config'));
    await app.page.click('#package-card .info-btn');
    assert.equal(await text(app, '#desc-modal h3'), SERVED_TEXTS.zh.package_desc_title);
    assert.equal(app.callsOf('SelectMultipleFiles').length, 0);
    await app.close();
  });
});

describe('agreement dialog', () => {
  const AGREEMENT = 'LICENCE <b>terms</b> & conditions\n  indented line';
  const buttons = (app) =>
    Promise.all(['#eula-reject-btn', '#eula-accept-btn', '#eula-close-btn'].map((s) => visible(app, s)));

  test('consent mode at start, reject asks to close, then accept records it', async () => {
    const app = await h.open({ handlers: { IsEULAAccepted: false, GetEULA: AGREEMENT } });
    await app.page.waitForSelector('#eula-modal', { state: 'visible' });
    assert.equal(await text(app, '#eula-text'), AGREEMENT);
    assert.equal(await app.page.evaluate(() => document.querySelector('#eula-text b')), null);
    assert.deepEqual(await buttons(app), [true, true, false]);
    await app.page.mouse.click(8, 400);
    assert.equal(await visible(app, '#eula-modal'), true, 'only accepting closes it');

    await app.page.click('#eula-reject-btn');
    assert.equal(await app.closeRequests(), 1);
    assert.equal(await text(app, '#eula-text'), '您必须接受许可协议才能使用本应用。请手动关闭应用。');
    assert.deepEqual(await buttons(app), [true, true, false]);

    await app.page.click('#eula-accept-btn');
    await app.page.waitForSelector('#eula-modal', { state: 'hidden' });
    assert.equal(app.callsOf('AcceptEULA').length, 1);

    await app.page.click('.eula-link');
    assert.equal(await text(app, '#eula-text'), AGREEMENT, 'the cached agreement shows again');
    assert.deepEqual(await buttons(app), [false, false, true]);
    assert.equal(app.callsOf('GetEULA').length, 1);
    await app.page.click('#eula-close-btn');
    await app.page.waitForSelector('#eula-modal', { state: 'hidden' });
    assert.equal(new URL(app.page.url()).hash, '', 'the footer link does not navigate');
    await app.close();
  });

  const rejectCases = [
    {
      language: 'en',
      message: 'You must accept the EULA to use this application. Please close the application manually.',
    },
    { language: 'zh-tw', message: '您必須接受許可協議才能使用本應用程式。請手動關閉應用程式。' },
    { language: 'fr', message: '您必须接受许可协议才能使用本应用。请手动关闭应用。' },
  ];
  for (const c of rejectCases) {
    test(`reject message in ${c.language}`, async () => {
      const app = await h.open({
        handlers: { IsEULAAccepted: false, GetSettings: { language: c.language, theme: 'dark' } },
      });
      await app.page.click('#eula-reject-btn');
      assert.equal(await text(app, '#eula-text'), c.message);
      await app.close();
    });
  }

  test('a failing accept keeps the dialog open', async () => {
    const app = await h.open({ handlers: { IsEULAAccepted: false, AcceptEULA: reject('cannot write settings') } });
    await app.page.click('#eula-accept-btn');
    await until(() => app.consoleLines.includes('Failed to accept EULA: cannot write settings'), {
      message: 'console line',
    });
    assert.equal(await visible(app, '#eula-modal'), true);
    await app.close();
  });

  const noPrompt = [
    { name: 'accepted', handlers: { IsEULAAccepted: true }, getEula: 0 },
    { name: 'no agreement text', handlers: { IsEULAAccepted: false, GetEULA: '' }, getEula: 1 },
    {
      name: 'check failing',
      handlers: { IsEULAAccepted: reject('boom') },
      getEula: 0,
      console: 'Failed to check EULA: boom',
    },
  ];
  for (const c of noPrompt) {
    test(`no consent dialog when ${c.name}`, async () => {
      const app = await h.open({ handlers: c.handlers });
      assert.equal(await visible(app, '#eula-modal'), false);
      assert.equal(app.callsOf('GetEULA').length, c.getEula);
      if (c.console) assert.ok(app.consoleLines.includes(c.console), app.consoleLines.join('\n'));
      await app.close();
    });
  }

  test('view mode without a text fetches it each time and says so', async () => {
    const app = await h.open({ handlers: { GetEULA: '' } });
    for (let i = 1; i <= 2; i++) {
      await app.page.click('.eula-link');
      await app.waitForCall('GetEULA', i);
      await app.page.waitForFunction(
        () => document.getElementById('eula-text').textContent === 'EULA content not found.',
      );
      assert.deepEqual(await buttons(app), [false, false, true]);
      await app.page.click('#eula-close-btn');
    }
    await app.close();
  });

  test('a failing fetch in view mode leaves the previous text', async () => {
    const app = await h.open({ handlers: { GetEULA: '' } });
    await app.page.click('.eula-link');
    await app.page.waitForFunction(
      () => document.getElementById('eula-text').textContent === 'EULA content not found.',
    );
    await app.page.click('#eula-close-btn');
    app.setHandler('GetEULA', reject('unreadable'));
    await app.page.click('.eula-link');
    await app.waitForCall('GetEULA', 2);
    await app.settled();
    assert.equal(await text(app, '#eula-text'), 'EULA content not found.');
    await app.close();
  });
});
