// Password dialog and password loop, driven through the page switch to the build page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SERVED_TEXTS, openHarness } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const GOOD = `p@ss "w'ord" $HOME \\`;

// A back end that holds no password until SetSudoPassword gets GOOD.
function sudo() {
  let held = false;
  return {
    HasSudoPassword: () => held,
    SetSudoPassword: (pw) => {
      if (pw !== GOOD) throw '密码错误';
      held = true;
    },
  };
}

const shown = (app, sel) => app.page.isVisible(sel);
const waitShown = (app, sel) => app.page.waitForSelector(sel, { state: 'visible' });
const waitHidden = (app, sel) => app.page.waitForSelector(sel, { state: 'hidden' });
const activePage = (app) => app.page.$eval('.page.active', (el) => el.id);

async function openAndAsk(handlers = {}) {
  const app = await h.open({ handlers: { LoadConfig: { iso: '/i.iso' }, ...sudo(), ...handlers } });
  await app.page.click('#step-3');
  await waitShown(app, '#password-modal');
  return app;
}

describe('password prompt', () => {
  test('opens with its texts, an empty focused field and ignores the dimmed area', async () => {
    const app = await openAndAsk();
    assert.equal(await app.page.textContent('#password-modal-title'), '构建的操作需要获取更高权限');
    assert.equal(await app.page.getAttribute('#password-input', 'placeholder'), '请输入密码');
    assert.equal(await app.page.getAttribute('#password-input', 'type'), 'password');
    assert.equal(await app.page.textContent('#password-confirm-btn'), '确认');
    assert.equal(await app.page.textContent('#password-cancel-btn'), '取消');
    assert.equal(await app.page.evaluate(() => document.activeElement?.id), 'password-input');
    await app.page.mouse.click(5, 5); // the dimmed area
    assert.equal(await shown(app, '#password-modal'), true);
    await app.close();
  });

  const endings = [
    { name: 'Escape in the field cancels', act: (app) => app.page.press('#password-input', 'Escape') },
    { name: 'the cancel button cancels', act: (app) => app.page.click('#password-cancel-btn') },
  ];
  for (const { name, act } of endings) {
    test(`${name}: the page stays and the configuration was already saved`, async () => {
      const app = await openAndAsk();
      await app.page.type('#password-input', 'half typed');
      await act(app);
      await waitHidden(app, '#password-modal');
      assert.equal(await activePage(app), 'welcome-page');
      assert.deepEqual(app.callsOf('SetSudoPassword'), []);
      assert.equal(app.callsOf('SaveConfig').length, 1);
      assert.equal(await app.page.$eval('#step-1', (el) => el.className), 'step-item active');
      assert.equal(await app.page.inputValue('#password-input'), '');
      await app.close();
    });
  }

  test('Enter confirms like the button; the secret goes only to SetSudoPassword', async () => {
    const app = await openAndAsk();
    await app.page.type('#password-input', GOOD);
    await app.page.press('#password-input', 'Enter');
    await app.page.waitForSelector('#build-page.active');
    assert.deepEqual(
      app.callsOf('SetSudoPassword').map((c) => c.args),
      [[GOOD]],
    );
    assert.equal(await app.page.inputValue('#password-input'), '');
    const kept = await app.page.evaluate(() => JSON.stringify(window.__kestrimor.state));
    assert.equal(kept.includes('p@ss'), false);
    const others = app.calls.filter((c) => c.name !== 'SetSudoPassword');
    assert.equal(JSON.stringify(others).includes('p@ss'), false);
    await app.close();
  });

  test('texts follow a language switch at the next opening', async () => {
    const app = await openAndAsk();
    await app.page.click('#password-cancel-btn');
    await waitHidden(app, '#password-modal');
    await app.page.click('.lang-btn');
    await app.page.click('.lang-option[data-lang="en"]');
    await app.page.waitForFunction(() => document.getElementById('current-lang').textContent === 'English');
    await app.page.click('#step-3');
    await waitShown(app, '#password-modal');
    const en = SERVED_TEXTS.en;
    assert.equal(await app.page.textContent('#password-modal-title'), en.password_modal_title);
    assert.equal(await app.page.getAttribute('#password-input', 'placeholder'), en.password_placeholder);
    assert.equal(await app.page.textContent('#password-confirm-btn'), en.password_confirm);
    assert.equal(await app.page.textContent('#password-cancel-btn'), en.password_cancel);
    assert.notEqual(en.password_modal_title, '构建的操作需要获取更高权限');
    await app.close();
  });
});

describe('password loop', () => {
  test('retries: empty asks again silently, wrong shows the message and asks again, right proceeds', async () => {
    const app = await openAndAsk();
    // Empty: the prompt comes back at once, nothing is sent and no message shows.
    await app.page.press('#password-input', 'Enter');
    await waitShown(app, '#password-modal');
    assert.equal(await shown(app, '#message-modal'), false);
    assert.deepEqual(app.callsOf('SetSudoPassword'), []);

    // Two wrong attempts, each answered by the message; the prompt reopens empty.
    for (const wrong of ['first', 'second']) {
      await app.page.type('#password-input', wrong);
      await app.page.click('#password-confirm-btn');
      await waitShown(app, '#message-modal');
      assert.equal(await shown(app, '#password-modal'), false);
      assert.equal(await app.page.textContent('#message-modal-title'), '密码错误，请重试');
      assert.equal(await app.page.textContent('#message-modal-content'), '密码错误，请重试');
      await app.page.keyboard.press('Enter');
      await waitShown(app, '#password-modal');
      assert.equal(await app.page.inputValue('#password-input'), '');
      assert.equal(await activePage(app), 'welcome-page');
    }

    await app.page.type('#password-input', GOOD);
    await app.page.press('#password-input', 'Enter');
    await app.page.waitForSelector('#build-page.active');
    assert.deepEqual(
      app.callsOf('SetSudoPassword').map((c) => c.args[0]),
      ['first', 'second', GOOD],
    );
    assert.equal(await shown(app, '#password-modal'), false);
    await app.close();
  });

  test('cancelling after a wrong attempt ends the loop', async () => {
    const app = await openAndAsk();
    await app.page.type('#password-input', 'nope');
    await app.page.press('#password-input', 'Enter');
    await waitShown(app, '#message-modal');
    await app.page.click('#message-confirm-btn');
    await waitShown(app, '#password-modal');
    await app.page.press('#password-input', 'Escape');
    await waitHidden(app, '#password-modal');
    assert.equal(await activePage(app), 'welcome-page');
    assert.equal(await shown(app, '#message-modal'), false);
    assert.deepEqual(
      app.callsOf('SetSudoPassword').map((c) => c.args[0]),
      ['nope'],
    );
    await app.close();
  });

  test('once a password is held the build page opens without asking', async () => {
    const app = await h.open({ handlers: { HasSudoPassword: true } });
    await app.page.click('#step-3');
    await app.page.waitForSelector('#build-page.active');
    assert.equal(await shown(app, '#password-modal'), false);
    await app.close();
  });
});
