// Image information view: busy flag, password loop, output dialog and copying.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openHarness, reject, until } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const ISO = '/data/img/base image.iso';
const HISTORY = 'v1.0 <b>&amp; first</b>\n  v2.0 "quoted" & <script>x</script>\n\n';

async function openView(handlers = {}) {
  const app = await h.open({ handlers: { LoadConfig: { iso: ISO }, ViewImageHistory: HISTORY, ...handlers } });
  await app.page.click('#step-2');
  await app.page.waitForSelector('#config-page.active');
  return app;
}

const shown = (app, sel) => app.page.isVisible(sel);
const waitShown = (app, sel) => app.page.waitForSelector(sel, { state: 'visible' });
const waitHidden = (app, sel) => app.page.waitForSelector(sel, { state: 'hidden' });
const buttonText = (app) => app.page.textContent('#view-image-btn').then((s) => s.trim());

describe('querying', () => {
  test('a double click starts one query; the button shows the spinner until the answer', async () => {
    const answer = deferred();
    const app = await openView({ ViewImageHistory: () => answer.promise });
    await app.page.dblclick('#view-image-btn');
    await app.waitForCall('ViewImageHistory');
    assert.equal(await app.page.isDisabled('#view-image-btn'), true);
    assert.equal(await buttonText(app), '加载中...');
    assert.equal(await app.page.$$eval('#view-image-btn .btn-spinner', (s) => s.length), 1);
    // The handler itself also refuses while busy, not only the disabled button.
    await app.page.evaluate(() => window.viewImageHistory());
    answer.resolve('v1\n');
    await waitShown(app, '.output-modal');
    assert.equal(app.callsOf('ViewImageHistory').length, 1);
    assert.deepEqual(app.callsOf('ViewImageHistory')[0].args, [ISO]);
    assert.equal(app.callsOf('HasSudoPassword').length, 1);
    // Back at rest while the dialog is still open.
    await app.page.waitForSelector('#view-image-btn:enabled');
    assert.equal(await buttonText(app), '查看镜像');
    assert.equal(await app.page.$$eval('#view-image-btn svg', (s) => s.length), 1);
    assert.equal(await app.page.textContent('.output-modal-header h3'), '镜像信息');
    await app.close();
  });

  test('history text shows literally and copies exactly', async () => {
    const app = await openView();
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.baseURL });
    await app.page.click('#view-image-btn');
    await waitShown(app, '#modal-content-pre');
    assert.equal(await app.page.textContent('#modal-content-pre'), HISTORY);
    assert.equal(await app.page.$$eval('#modal-content-pre *', (els) => els.length), 0);
    assert.equal(await app.page.$eval('#modal-content-pre', (el) => getComputedStyle(el).whiteSpace), 'pre-wrap');
    await app.page.click('.output-copy-btn');
    await app.page.waitForSelector('.output-copy-btn .check-icon', { state: 'visible' });
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), HISTORY);
    await app.close();
  });

  test('an empty image path shows the notice and calls nothing', async () => {
    const app = await openView({ LoadConfig: {} });
    await app.page.evaluate(() => void window.viewImageHistory());
    await waitShown(app, '#message-modal');
    assert.equal(await app.page.textContent('#message-modal-title'), '提示');
    assert.equal(await app.page.textContent('#message-modal-content'), '镜像文件 必填');
    await app.page.keyboard.press('Enter');
    assert.deepEqual(app.callsOf('HasSudoPassword'), []);
    assert.deepEqual(app.callsOf('ViewImageHistory'), []);
    assert.equal(await app.page.isDisabled('#view-image-btn'), true);
    await app.close();
  });

  test('a failed query shows the error dialog with the reason', async () => {
    const reason = 'failed to execute script: exit status 1\nOutput: <no image>';
    const app = await openView({ ViewImageHistory: reject(reason) });
    await app.page.click('#view-image-btn');
    await waitShown(app, '#message-modal');
    assert.equal(await app.page.textContent('#message-modal-title'), '错误');
    assert.equal(await app.page.textContent('#message-modal-content'), `查看镜像历史失败: ${reason}`);
    // Busy until the error dialog is dismissed.
    assert.equal(await app.page.isDisabled('#view-image-btn'), true);
    await until(() => app.consoleLines.includes(`Failed to view image history: ${reason}`), {
      message: 'console line',
    });
    await app.page.click('#message-confirm-btn');
    await app.page.waitForSelector('#view-image-btn:enabled');
    assert.equal(await buttonText(app), '查看镜像');
    assert.equal(await app.page.$$eval('.output-modal', (m) => m.length), 0);
    await app.close();
  });
});

describe('without a stored password', () => {
  function sudo() {
    let held = false;
    return {
      HasSudoPassword: () => held,
      SetSudoPassword: (pw) => {
        if (pw !== 'right') throw '密码错误';
        held = true;
      },
    };
  }

  test('cancelling the prompt restores the button and queries nothing', async () => {
    const app = await openView(sudo());
    await app.page.click('#view-image-btn');
    await waitShown(app, '#password-modal');
    assert.equal(await buttonText(app), '加载中...');
    await app.page.press('#password-input', 'Escape');
    await app.page.waitForSelector('#view-image-btn:enabled');
    assert.equal(await buttonText(app), '查看镜像');
    assert.deepEqual(app.callsOf('ViewImageHistory'), []);
    assert.equal(await shown(app, '.output-modal'), false);
    await app.close();
  });

  test('a wrong then the right password: the query runs once, after acceptance', async () => {
    const app = await openView(sudo());
    await app.page.click('#view-image-btn');
    await waitShown(app, '#password-modal');
    await app.page.type('#password-input', 'wrong');
    await app.page.press('#password-input', 'Enter');
    await waitShown(app, '#message-modal');
    assert.equal(await app.page.textContent('#message-modal-content'), '密码错误，请重试');
    assert.deepEqual(app.callsOf('ViewImageHistory'), []);
    await app.page.keyboard.press('Enter');
    await waitShown(app, '#password-modal');
    await app.page.type('#password-input', 'right');
    await app.page.click('#password-confirm-btn');
    await waitShown(app, '.output-modal');
    const names = app.calls.map((c) => c.name);
    assert.equal(names.lastIndexOf('SetSudoPassword') < names.indexOf('ViewImageHistory'), true);
    assert.equal(app.callsOf('ViewImageHistory').length, 1);
    await app.close();
  });
});

describe('output dialog', () => {
  const closers = [
    { name: 'the dimmed layer', act: (app) => app.page.mouse.click(5, 5) },
    { name: 'the × mark', act: (app) => app.page.click('.output-modal-close') },
    { name: 'the close button', act: (app) => app.page.click('.output-modal-footer .btn-primary') },
  ];
  for (const { name, act } of closers) {
    test(`${name} removes it; Escape does not`, async () => {
      const app = await openView();
      await app.page.click('#view-image-btn');
      await waitShown(app, '.output-modal');
      await app.page.keyboard.press('Escape');
      assert.equal(await shown(app, '.output-modal'), true);
      await act(app);
      await app.page.waitForSelector('.output-modal', { state: 'detached' });
      assert.equal(await app.page.$$eval('#modal-content-pre', (m) => m.length), 0);
      await app.close();
    });
  }

  test('copy label cycle: copied for 1500 ms, then copy again', async () => {
    const app = await openView();
    // Time stands still from here on except when the test moves it.
    await app.page.clock.install({ time: new Date('2026-07-08T10:00:00Z') });
    await app.page.clock.pauseAt(new Date('2026-07-08T10:00:10Z'));
    await app.page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => {
        window.__copied.push(text);
      };
    });
    await app.page.click('#view-image-btn');
    await waitShown(app, '.output-copy-btn');
    const state = () =>
      app.page.$eval('.output-copy-btn', (b) => ({
        label: b.querySelector('.copy-label').textContent,
        copy: getComputedStyle(b.querySelector('.copy-icon')).display !== 'none',
        check: getComputedStyle(b.querySelector('.check-icon')).display !== 'none',
        title: b.title,
      }));
    assert.deepEqual(await state(), { label: '复制', copy: true, check: false, title: '复制' });
    await app.page.click('.output-copy-btn');
    await until(async () => (await state()).label === '已复制', { message: 'copied label' });
    assert.deepEqual(await state(), { label: '已复制', copy: false, check: true, title: '复制' });
    await app.page.clock.runFor(1499);
    assert.equal((await state()).label, '已复制');
    await app.page.clock.runFor(1);
    assert.deepEqual(await state(), { label: '复制', copy: true, check: false, title: '复制' });
    assert.deepEqual(await app.page.evaluate(() => window.__copied), [HISTORY]);
    await app.close();
  });

  test('a refused clipboard only logs', async () => {
    const app = await openView();
    await app.page.evaluate(() => {
      navigator.clipboard.writeText = async () => {
        throw new Error('denied');
      };
    });
    await app.page.click('#view-image-btn');
    await waitShown(app, '.output-copy-btn');
    await app.page.click('.output-copy-btn');
    await until(() => app.consoleLines.includes('Failed to copy: denied'), { message: 'console line' });
    assert.equal(await app.page.textContent('.output-copy-btn .copy-label'), '复制');
    await app.close();
  });
});
