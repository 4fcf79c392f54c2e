// Page switch, step indicator, form capture, the building notice and the welcome page's entries.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openHarness, reject } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const activePage = (app) => app.page.evaluate(() => [...document.querySelectorAll('.page.active')].map((p) => p.id));
const steps = (app) =>
  app.page.evaluate(() =>
    [1, 2, 3].map((i) => {
      const c = document.getElementById(`step-${i}`).classList;
      return c.contains('active') ? 'active' : c.contains('completed') ? 'completed' : '';
    }),
  );
const workingConfig = (app) => app.page.evaluate(() => structuredClone(window.__kestrimor.state.workingConfig));

const SAVED = { iso: '/images/base.iso', package: ['/p/a.deb'], logo: [], driver: null, isovERSION: 'v1' };

describe('page switch', () => {
  const targets = [
    { click: '#step-2', page: 'config-page', marks: ['completed', 'active', ''] },
    { click: '#step-3', page: 'build-page', marks: ['completed', 'completed', 'active'] },
    { click: '.welcome-section .btn-primary', page: 'config-page', marks: ['completed', 'active', ''] },
    { click: '.workflow-feature >> nth=2', page: 'config-page', marks: ['completed', 'active', ''] },
    { click: '.result-box', page: 'config-page', marks: ['completed', 'active', ''] },
  ];
  for (const t of targets) {
    test(`${t.click} shows ${t.page}`, async () => {
      const app = await h.open();
      await app.page.click(t.click);
      await app.page.waitForFunction((id) => document.getElementById(id).classList.contains('active'), t.page);
      assert.deepEqual(await activePage(app), [t.page]);
      assert.deepEqual(await steps(app), t.marks);
      await app.close();
    });
  }

  test('step 3 from the welcome page captures and saves the form before showing the build page', async () => {
    const app = await h.open({ handlers: { LoadConfig: SAVED } });
    await app.page.click('#step-3');
    await app.page.waitForFunction(() => document.getElementById('build-page').classList.contains('active'));
    const saved = app.callsOf('SaveConfig').at(-1).args[0];
    assert.deepEqual(saved, {
      iso: '/images/base.iso',
      package: ['/p/a.deb'],
      logo: [],
      driver: [],
      config: [],
      isovERSION: 'v1',
    });
    assert.deepEqual(Object.keys(saved), ['iso', 'package', 'logo', 'driver', 'config', 'isovERSION']);
    assert.ok(
      app.calls.findIndex((c) => c.name === 'HasSudoPassword') > app.calls.findIndex((c) => c.name === 'SaveConfig'),
    );
    await app.close();
  });

  test('leaving the configuration page takes the typed name without saving it', async () => {
    const app = await h.open({ handlers: { LoadConfig: SAVED } });
    await app.page.click('#step-2');
    await app.page.fill('#version', '  my image  ');
    await app.page.click('#step-1');
    await app.page.waitForFunction(() => document.getElementById('welcome-page').classList.contains('active'));
    assert.equal((await workingConfig(app)).isovERSION, '  my image  ');
    assert.equal(app.callsOf('SaveConfig').length, 0);
    await app.page.click('#step-2');
    assert.equal(await app.page.inputValue('#version'), '  my image  ');
    await app.close();
  });

  const refusals = [
    { name: 'a failing save', handlers: { SaveConfig: reject('disk full') }, hasPassword: 0 },
    { name: 'a failing password check', handlers: { HasSudoPassword: reject('bridge gone') }, hasPassword: 1 },
    { name: 'a cancelled password prompt', handlers: { HasSudoPassword: false }, hasPassword: 1, cancel: true },
  ];
  for (const r of refusals) {
    test(`${r.name} leaves the page and the marks as they were`, async () => {
      const app = await h.open({ handlers: r.handlers });
      await app.page.click('#step-2');
      const done = app.page.evaluate(() => window.showPage('build'));
      if (r.cancel) {
        await app.page.waitForSelector('#password-modal', { state: 'visible' });
        await app.page.click('#password-cancel-btn');
      }
      await done;
      assert.deepEqual(await activePage(app), ['config-page']);
      assert.deepEqual(await steps(app), ['completed', 'active', '']);
      assert.equal(app.callsOf('SaveConfig').length, 1, 'the configuration was saved first');
      assert.equal(app.callsOf('HasSudoPassword').length, r.hasPassword);
      assert.equal(await app.page.isVisible('#message-modal'), false);
      await app.close();
    });
  }

  test('with the building flag set, another page only gets the notice', async () => {
    const app = await h.open();
    await app.page.click('#step-3');
    await app.page.waitForFunction(() => document.getElementById('build-page').classList.contains('active'));
    const saves = app.callsOf('SaveConfig').length;
    await app.page.evaluate(() => {
      window.__kestrimor.state.building = true;
    });
    for (const target of ['config', 'welcome']) {
      const done = app.page.evaluate((p) => window.showPage(p), target);
      await app.page.waitForSelector('#message-modal', { state: 'visible' });
      assert.equal(await app.page.textContent('#message-modal-title'), '提示');
      await app.page.keyboard.press('Enter');
      await done;
      assert.deepEqual(await activePage(app), ['build-page']);
      assert.deepEqual(await steps(app), ['completed', 'completed', 'active']);
    }
    // The build page itself stays reachable and saves as usual.
    await app.page.evaluate(() => window.showPage('build'));
    assert.equal(app.callsOf('SaveConfig').length, saves + 1);
    await app.close();
  });

  test('the step lock makes the step items ignore clicks until released', async () => {
    const app = await h.open();
    await app.page.evaluate(() => window.__kestrimor.lockSteps());
    const looks = await app.page.evaluate(() =>
      [1, 2, 3].map((i) => {
        const s = document.getElementById(`step-${i}`).style; // computed opacity is mid-transition
        return [s.pointerEvents, s.opacity];
      }),
    );
    assert.deepEqual(looks, [
      ['none', '0.6'],
      ['none', '0.6'],
      ['none', '0.6'],
    ]);
    await app.page.click('#step-2', { force: true });
    assert.deepEqual(await activePage(app), ['welcome-page']);
    await app.page.evaluate(() => window.__kestrimor.releaseSteps());
    await app.page.click('#step-2');
    assert.deepEqual(await activePage(app), ['config-page']);
    await app.close();
  });

  test('showFeatureDetail opens the configuration page whatever the name', async () => {
    const app = await h.open();
    await app.page.evaluate(() => window.showFeatureDetail('anything'));
    assert.deepEqual(await activePage(app), ['config-page']);
    await app.close();
  });

  test('every handler of the markup is reachable by name', async () => {
    const app = await h.open();
    const names = [
      'showPage',
      'toggleTheme',
      'toggleLangDropdown',
      'switchLanguage',
      'showEULA',
      'showDescription',
      'closeDescriptionModal',
      'showFeatureDetail',
    ];
    const missing = await app.page.evaluate((n) => n.filter((x) => typeof window[x] !== 'function'), names);
    assert.deepEqual(missing, []);
    // Every inline handler of the markup names a function the page defines.
    const unknown = await app.page.evaluate(() =>
      [...document.querySelectorAll('[onclick]')]
        .flatMap((el) => [...el.getAttribute('onclick').matchAll(/\b([a-zA-Z]+)\(/g)].map((m) => m[1]))
        .filter((fn) => !['stopPropagation', 'preventDefault'].includes(fn) && typeof window[fn] !== 'function'),
    );
    assert.deepEqual(unknown, []);
    await app.close();
  });

  test('the page is usable while start-up waits', async () => {
    const gate = deferred();
    const app = await h.open({ waitStartup: false, handlers: { GetVersion: () => gate.promise } });
    await app.waitForCall('GetVersion');
    await app.page.click('#step-2');
    assert.deepEqual(await activePage(app), ['config-page']);
    gate.resolve('v');
    await app.ready();
    await app.close();
  });
});
