// Configuration page: picks, merges, removals, clearing, continuing and the start-up load.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openHarness, reject, until } from './harness.mjs';

const logged = (app, line) => until(() => app.consoleLines.includes(line), { message: line });

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const KINDS = ['package', 'logo', 'driver', 'config'];

async function openConfig(handlers = {}) {
  const app = await h.open({ handlers });
  await app.page.click('#step-2');
  await app.page.waitForSelector('#config-page.active');
  return app;
}

const chips = (app, kind) =>
  app.page.$$eval(`#${kind}-list .file-item`, (items) =>
    items.map((el) => ({
      name: el.querySelector('.file-name').textContent,
      title: el.title,
      html: el.querySelector('.file-name').innerHTML,
    })),
  );
const visible = (app, selector) => app.page.isVisible(selector);
const workingConfig = (app) => app.page.evaluate(() => structuredClone(window.__kestrimor.state.workingConfig));
const saves = (app) => app.callsOf('SaveConfig').map((c) => c.args[0]);

const LOADED = {
  iso: '/data/img/base.iso',
  package: ['/p/a.deb', '/p/b.deb'],
  logo: ['/l/boot.png'],
  driver: null,
  config: [],
  isovERSION: 'v1',
};

describe('start-up load', () => {
  test('absent and null lists become empty lists', async () => {
    const app = await openConfig({ LoadConfig: { iso: '/img/a.iso', package: null, logo: ['/l/x.png'] } });
    assert.deepEqual(await workingConfig(app), {
      iso: '/img/a.iso',
      package: [],
      logo: ['/l/x.png'],
      driver: [],
      config: [],
      isovERSION: '',
    });
    assert.equal(await app.page.inputValue('#iso-path'), '/img/a.iso');
    assert.equal(await app.page.inputValue('#version'), '');
    assert.deepEqual(await chips(app, 'logo'), [{ name: 'x.png', title: '/l/x.png', html: 'x.png' }]);
    for (const kind of ['package', 'driver', 'config']) {
      assert.equal(await visible(app, `#${kind}-empty`), true, kind);
      assert.equal(await visible(app, `#${kind}-list`), false, kind);
    }
    assert.equal(await visible(app, '#logo-empty'), false);
    assert.equal(await app.page.isEnabled('#view-image-btn'), true);
    await app.close();
  });

  test('a failing load keeps the empty page', async () => {
    const app = await openConfig({ LoadConfig: reject('permission denied') });
    await logged(app, 'Failed to load config: permission denied');
    assert.deepEqual(await workingConfig(app), {});
    assert.equal(await app.page.isDisabled('#view-image-btn'), true);
    for (const kind of KINDS) assert.equal(await visible(app, `#${kind}-empty`), true);
    await app.close();
  });
});

describe('clicks on the cards', () => {
  test('only the card itself opens a file dialog', async () => {
    const app = await openConfig({ LoadConfig: { package: ['/p/a.deb'] }, SelectFile: '', SelectMultipleFiles: [] });
    // None of these may reach a card: the path field, the info buttons, the disabled
    // view-image button, the image-name card and a chip's remove mark.
    await app.page.click('#iso-path');
    await app.page.click('#view-image-btn', { force: true });
    await app.page.click('#version-card .config-card-title');
    await app.page.fill('#version', 'typed <name>');
    for (const card of ['iso', 'package']) {
      await app.page.click(`#${card}-card .info-btn`);
      await app.page.waitForSelector('#desc-modal');
      assert.equal(await app.page.getAttribute(`#${card}-card .info-btn`, 'title'), '说明');
      await app.page.click('#desc-modal .modal-close');
    }
    await app.settled();
    assert.deepEqual(app.callsOf('SelectFile'), []);
    assert.deepEqual(app.callsOf('SelectMultipleFiles'), []);

    await app.page.click('#iso-card .config-card-title');
    await app.waitForCall('SelectFile');
    assert.deepEqual(app.callsOf('SelectFile')[0].args, ['iso']);
    // A click on a chip outside its remove mark reaches the card.
    await app.page.click('#package-list .file-name');
    await app.waitForCall('SelectMultipleFiles');
    assert.deepEqual(app.callsOf('SelectMultipleFiles')[0].args, ['package']);
    await app.close();
  });
});

describe('cancelled dialogs', () => {
  const cases = [
    { kind: 'iso', method: 'SelectFile', answer: '' },
    { kind: 'package', method: 'SelectMultipleFiles', answer: [] },
    { kind: 'driver', method: 'SelectMultipleFiles', answer: null },
  ];
  for (const { kind, method, answer } of cases) {
    test(`${kind} with ${JSON.stringify(answer)} changes and saves nothing`, async () => {
      const app = await openConfig({ LoadConfig: LOADED, [method]: answer });
      const before = await workingConfig(app);
      await app.page.click(`#${kind}-card .config-card-title`);
      await app.waitForCall(method);
      await app.settled();
      assert.deepEqual(saves(app), []);
      assert.deepEqual(app.callsOf('TrackEvent'), []);
      assert.deepEqual(await workingConfig(app), before);
      assert.equal(await app.page.inputValue('#iso-path'), LOADED.iso);
      assert.equal((await chips(app, 'package')).length, 2);
      assert.equal(await visible(app, '#driver-empty'), true);
      await app.close();
    });
  }
});

describe('picking the image', () => {
  const cases = [
    { name: 'report accepted', track: undefined, line: null },
    {
      name: 'report rejected',
      track: reject('relay down'),
      line: 'Analytics image select tracking failed: relay down',
    },
  ];
  for (const { name, track, line } of cases) {
    test(`saves, enables the view button and reports the base name (${name})`, async () => {
      const path = '/data/my images/base "2".iso';
      const app = await openConfig({ SelectFile: path, TrackEvent: track });
      assert.equal(await app.page.isDisabled('#view-image-btn'), true);
      await app.page.click('#iso-card .config-card-icon');
      await app.waitForCall('TrackEvent');
      assert.equal(await app.page.inputValue('#iso-path'), path);
      assert.deepEqual(saves(app), [{ iso: path, package: [], logo: [], driver: [], config: [], isovERSION: '' }]);
      const names = app.calls.map((c) => c.name);
      assert.ok(names.indexOf('SaveConfig') < names.indexOf('TrackEvent'));
      assert.deepEqual(app.callsOf('TrackEvent')[0].args, ['image_select', { image_name: 'base "2".iso' }]);
      await app.page.waitForSelector('#view-image-btn:enabled');
      if (line) await logged(app, line);
      await app.close();
    });
  }

  test('a failing dialog is logged and changes nothing', async () => {
    const app = await openConfig({ SelectFile: reject('no display') });
    await app.page.click('#iso-card .config-card-icon');
    await app.waitForCall('SelectFile');
    await app.settled();
    await logged(app, 'Failed to select file: no display');
    assert.deepEqual(saves(app), []);
    await app.close();
  });
});

describe('adding files', () => {
  const cases = [
    {
      name: 'the same files again add nothing and save nothing',
      loaded: { package: ['/p/a.deb', '/p/b.deb'] },
      kind: 'package',
      picked: ['/p/b.deb', '/p/a.deb'],
      list: ['/p/a.deb', '/p/b.deb'],
      saved: false,
    },
    {
      name: 'known and new files append only the new ones in dialog order',
      loaded: { package: ['/p/a.deb', '/p/b.deb'] },
      kind: 'package',
      picked: ['/p/d.deb', '/p/a.deb', '/p/c.deb', '/p/d.deb'],
      list: ['/p/a.deb', '/p/b.deb', '/p/d.deb', '/p/c.deb'],
      saved: true,
    },
    {
      name: 'a kind without a list gets one',
      loaded: {},
      kind: 'logo',
      picked: ['/l/x.png', '/l/y.png'],
      list: ['/l/x.png', '/l/y.png'],
      saved: true,
    },
    {
      name: 'paths that differ only in case or a trailing slash are different',
      loaded: { config: ['/s/run.sh'] },
      kind: 'config',
      picked: ['/s/RUN.sh', '/s/run.sh', '/s/run.sh/'],
      list: ['/s/run.sh', '/s/RUN.sh', '/s/run.sh/'],
      saved: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openConfig({ LoadConfig: c.loaded, SelectMultipleFiles: c.picked });
      await app.page.click(`#${c.kind}-card .config-card-title`);
      await app.waitForCall('SelectMultipleFiles');
      if (c.saved) await app.waitForCall('SaveConfig');
      await app.settled();
      assert.deepEqual(app.callsOf('SelectMultipleFiles')[0].args, [c.kind]);
      assert.deepEqual(
        (await chips(app, c.kind)).map((x) => x.title),
        c.list,
      );
      assert.deepEqual((await workingConfig(app))[c.kind], c.list);
      if (c.saved) {
        assert.equal(saves(app).length, 1);
        assert.deepEqual(saves(app)[0][c.kind], c.list);
      } else {
        assert.deepEqual(saves(app), []);
      }
      await app.close();
    });
  }

  test('a failing dialog is logged', async () => {
    const app = await openConfig({ SelectMultipleFiles: reject('dialog broke') });
    await app.page.click('#driver-card .config-card-title');
    await app.waitForCall('SelectMultipleFiles');
    await app.settled();
    await logged(app, 'Failed to select files: dialog broke');
    assert.deepEqual(saves(app), []);
    await app.close();
  });
});

describe('removing files', () => {
  test('duplicates load as separate chips and are removed together', async () => {
    const app = await openConfig({ LoadConfig: { package: ['/p/a.deb', '/p/b.deb', '/p/a.deb'] } });
    assert.deepEqual(
      (await chips(app, 'package')).map((x) => x.name),
      ['a.deb', 'b.deb', 'a.deb'],
    );
    await app.page.click('#package-list .file-item:nth-child(3) .file-remove');
    await app.waitForCall('SaveConfig');
    assert.deepEqual(
      (await chips(app, 'package')).map((x) => x.title),
      ['/p/b.deb'],
    );
    assert.deepEqual(saves(app)[0].package, ['/p/b.deb']);
    await app.settled();
    assert.deepEqual(app.callsOf('SelectMultipleFiles'), []);
    await app.close();
  });

  test('removing the last chip shows the empty text and saves without the field', async () => {
    const app = await openConfig({ LoadConfig: { iso: '/i.iso', driver: ['/d/x.ko'], logo: ['/l/a.png'] } });
    assert.equal(await visible(app, '#driver-empty'), false);
    await app.page.click('#driver-list .file-remove');
    await app.waitForCall('SaveConfig');
    assert.equal(await visible(app, '#driver-empty'), true);
    assert.equal(await visible(app, '#driver-list'), false);
    const saved = saves(app)[0];
    assert.equal(Object.hasOwn(saved, 'driver'), false);
    assert.deepEqual(saved.logo, ['/l/a.png']);
    assert.equal(saved.iso, '/i.iso');
    await app.close();
  });

  test('a path with quotes, angle brackets and ampersands shows literally and removes', async () => {
    const odd = `/p/it's "x" <b>&amp; <i> & co.deb`;
    const app = await openConfig({ LoadConfig: { package: [odd, '/p/plain.deb'] } });
    const [first] = await chips(app, 'package');
    assert.equal(first.name, `it's "x" <b>&amp; <i> & co.deb`);
    assert.equal(first.title, odd);
    assert.equal(await app.page.$$eval('#package-list b', (b) => b.length), 0);
    await app.page.click('#package-list .file-item:first-child .file-remove');
    await app.waitForCall('SaveConfig');
    assert.deepEqual(saves(app)[0].package, ['/p/plain.deb']);
    await app.close();
  });
});

describe('clearing', () => {
  const cases = [
    { name: 'confirmed', accept: true },
    { name: 'declined', accept: false },
  ];
  for (const { name, accept } of cases) {
    test(name, async () => {
      const app = await openConfig({ LoadConfig: { ...LOADED, driver: ['/d/x.ko'], config: ['/s/a.sh'] } });
      await app.page.fill('#version', 'typed');
      const dialog = app.page.waitForEvent('dialog');
      const click = app.page.click('text=清空配置');
      const confirm = await dialog;
      const prompts = [{ type: confirm.type(), message: confirm.message() }];
      await (accept ? confirm.accept() : confirm.dismiss());
      await click;
      assert.deepEqual(prompts, [{ type: 'confirm', message: '确定要清空所有配置吗？' }]);
      if (accept) {
        await app.page.waitForSelector('#message-modal', { state: 'visible' });
        assert.equal(await app.page.textContent('#message-modal-title'), '提示');
        assert.equal(await app.page.textContent('#message-modal-content'), '配置已清空');
        assert.deepEqual(saves(app), [{}]);
        assert.deepEqual(await workingConfig(app), {});
        assert.equal(await app.page.inputValue('#iso-path'), '');
        assert.equal(await app.page.inputValue('#version'), '');
        for (const kind of KINDS) assert.equal(await visible(app, `#${kind}-empty`), true, kind);
        assert.equal(await app.page.isDisabled('#view-image-btn'), true);
        await app.page.keyboard.press('Enter');
        await app.page.waitForSelector('#message-modal', { state: 'hidden' });
      } else {
        await app.settled();
        assert.deepEqual(saves(app), []);
        assert.equal(await app.page.inputValue('#iso-path'), LOADED.iso);
        assert.equal(await app.page.inputValue('#version'), 'typed');
        assert.equal((await chips(app, 'driver')).length, 1);
        assert.equal(await app.page.isEnabled('#view-image-btn'), true);
        assert.equal(await visible(app, '#message-modal'), false);
      }
      await app.close();
    });
  }

  test('does not wait for the save', async () => {
    const app = await openConfig({ LoadConfig: LOADED, SaveConfig: () => new Promise(() => {}) });
    const dialog = app.page.waitForEvent('dialog');
    const click = app.page.click('#clear-config-btn');
    await (await dialog).accept();
    await click;
    await app.page.waitForSelector('#message-modal', { state: 'visible' });
    await app.close();
  });
});

describe('continue', () => {
  // HasSudoPassword answers true once SetSudoPassword accepted "right pw".
  function sudo(initial) {
    let held = initial;
    return {
      HasSudoPassword: () => held,
      SetSudoPassword: (pw) => {
        if (pw !== 'right pw') throw '密码错误';
        held = true;
      },
    };
  }
  const cases = [
    {
      name: 'with a stored password goes straight to the build page',
      held: true,
      input: null,
      page: 'build',
      sets: [],
    },
    { name: 'with the right password', held: false, input: ['right pw', 'Enter'], page: 'build', sets: ['right pw'] },
    { name: 'with an empty password stays silently', held: false, input: ['', 'Enter'], page: 'config', sets: [] },
    { name: 'cancelled with Escape stays silently', held: false, input: ['abc', 'Escape'], page: 'config', sets: [] },
    {
      name: 'cancelled with the button stays silently',
      held: false,
      input: ['abc', 'cancel'],
      page: 'config',
      sets: [],
    },
    {
      name: 'with a wrong password shows the error and stays',
      held: false,
      input: ['wrong', 'confirm'],
      page: 'config',
      sets: ['wrong'],
      error: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openConfig({ LoadConfig: LOADED, ...sudo(c.held) });
      await app.page.fill('#version', 'name 2');
      await app.page.click('#continue-btn');
      if (c.input) {
        await app.page.waitForSelector('#password-modal', { state: 'visible' });
        const [text, how] = c.input;
        await app.page.keyboard.type(text);
        if (how === 'confirm') await app.page.click('#password-confirm-btn');
        else if (how === 'cancel') await app.page.click('#password-cancel-btn');
        else await app.page.keyboard.press(how);
        await app.page.waitForSelector('#password-modal', { state: 'hidden' });
      }
      if (c.error) {
        await app.page.waitForSelector('#message-modal', { state: 'visible' });
        assert.equal(await app.page.textContent('#message-modal-title'), '错误');
        assert.equal(await app.page.textContent('#message-modal-content'), '密码错误，请重试');
        await app.page.click('#message-confirm-btn');
      }
      if (c.page === 'build') {
        await app.page.waitForSelector('#build-page.active');
        const saved = saves(app).at(-1);
        assert.equal(saved.iso, LOADED.iso);
        assert.equal(saved.isovERSION, 'name 2');
      } else {
        await app.settled();
        assert.equal(await app.page.getAttribute('#config-page', 'class'), 'page active');
        assert.deepEqual(saves(app), []);
        assert.equal(await visible(app, '#password-modal'), false);
      }
      assert.deepEqual(
        app.callsOf('SetSudoPassword').map((x) => x.args[0]),
        c.sets,
      );
      if (!c.error) assert.equal(await visible(app, '#message-modal'), false);
      await app.close();
    });
  }

  test('without an image shows the notice even with files listed', async () => {
    const app = await openConfig({ LoadConfig: { package: ['/p/a.deb'] }, HasSudoPassword: false });
    await app.page.click('#continue-btn');
    await app.page.waitForSelector('#message-modal', { state: 'visible' });
    assert.equal(await app.page.textContent('#message-modal-title'), '提示');
    assert.equal(await app.page.textContent('#message-modal-content'), '镜像文件 必填');
    await app.page.keyboard.press('Escape');
    await app.settled();
    assert.deepEqual(app.callsOf('HasSudoPassword'), []);
    assert.equal(await visible(app, '#password-modal'), false);
    assert.equal(await app.page.getAttribute('#config-page', 'class'), 'page active');
    await app.close();
  });
});

test("selectDirectory writes the folder into the kind's field", async () => {
  const app = await openConfig({ SelectDirectory: (kind) => (kind === 'iso' ? '/srv/images' : '') });
  await app.page.evaluate(() => window.selectDirectory('iso'));
  assert.equal(await app.page.inputValue('#iso-path'), '/srv/images');
  assert.deepEqual(saves(app), []);
  app.setHandler('SelectDirectory', reject('gone'));
  await app.page.evaluate(() => window.selectDirectory('iso'));
  await logged(app, 'Failed to select directory: gone');
  await app.close();
});
