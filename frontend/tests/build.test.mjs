// The build page against the fake bridge: start, outcomes, cancel, the log, copy and clear.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, openHarness, reject, until } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const IMAGE = { iso: '/images/base.iso', package: ['/p/a.deb'], logo: [], driver: [], config: [], isovERSION: 'v2' };

async function openBuildPage(handlers = {}, options = {}) {
  const app = await h.open({
    handlers: { LoadConfig: IMAGE, StartBuild: undefined, CancelBuild: undefined, ...handlers },
    ...options,
  });
  await app.page.evaluate(() => window.showPage('build'));
  await app.page.waitForSelector('#build-page.active');
  return app;
}

// What the log shows on the page (all of a short log), and the whole log as the copy button takes it.
const logText = (app) => app.page.evaluate(() => document.getElementById('terminal-output').textContent);
const wholeLog = (app) => app.page.evaluate(() => window.__kestrimor.logText());
const waitLog = (app, text, { end = false } = {}) =>
  app.page.waitForFunction(
    ([t, e]) => {
      const shown = document.getElementById('terminal-output').textContent;
      return e ? shown.endsWith(t) : shown === t;
    },
    [text, end],
    { timeout: 60000 },
  );

const messageShown = (app) => app.page.waitForSelector('#message-modal', { state: 'visible' });
async function message(app) {
  await messageShown(app);
  return app.page.evaluate(() => ({
    title: document.getElementById('message-modal-title').textContent,
    content: document.getElementById('message-modal-content').textContent,
  }));
}
async function dismiss(app) {
  await app.page.click('#message-confirm-btn');
  await app.page.waitForSelector('#message-modal', { state: 'hidden' });
}

// What the page shows of its build state.
const pageState = (app) =>
  app.page.evaluate(() => {
    const card = document.getElementById('status-card');
    const items = [...document.querySelectorAll('.step-item')];
    const locked = items.every((s) => s.style.pointerEvents === 'none' && s.style.opacity === '0.6');
    const free = items.every((s) => s.style.pointerEvents !== 'none' && s.style.opacity !== '0.6');
    return {
      building: window.__kestrimor.state.building,
      status: getComputedStyle(document.getElementById('status-wrapper')).display,
      look: ['status-success', 'status-error', 'status-cancelled'].filter((c) => card.classList.contains(c)).join(' '),
      value: document.getElementById('status-value').textContent,
      start: document.getElementById('build-btn').disabled,
      back: document.getElementById('back-config-btn').disabled,
      steps: locked ? 'locked' : free ? 'free' : 'mixed',
    };
  });

const IDLE = { building: false, status: 'none', start: false, back: false, steps: 'free' };
const RUNNING = {
  building: true,
  status: 'flex',
  look: '',
  value: '构建中...',
  start: true,
  back: true,
  steps: 'locked',
};

function pick(obj, keys) {
  return Object.fromEntries(keys.map((k) => [k, obj[k]]));
}

async function startRunning(app) {
  const calls = app.calls.length;
  await app.page.click('#build-btn');
  await app.page.waitForFunction(() => window.__kestrimor.state.building);
  return app.calls.slice(calls).map((c) => c.name);
}

describe('start', () => {
  test('no image: the notice, and nothing is called', async () => {
    const app = await openBuildPage({ LoadConfig: { iso: '', package: [] } });
    const before = app.calls.length;
    await app.page.click('#build-btn');
    assert.deepEqual(await message(app), { title: '提示', content: '镜像文件 必填' });
    await dismiss(app);
    await app.settled();
    assert.deepEqual(app.calls.slice(before), []);
    assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
    await app.close();
  });

  test('an accepted start saves, starts with the working configuration and shows the running look', async () => {
    const app = await openBuildPage();
    await app.emit('build:output', 'line of an earlier build');
    await waitLog(app, 'line of an earlier build\n');
    await app.page.evaluate(() => {
      document.getElementById('progress-bar').style.width = '100%';
    });
    assert.deepEqual(await startRunning(app), ['SaveConfig', 'StartBuild']);
    assert.deepEqual(app.callsOf('StartBuild')[0].args[0], IMAGE);
    assert.deepEqual(app.callsOf('SaveConfig').at(-1).args[0], IMAGE);
    assert.deepEqual(await pageState(app), RUNNING);
    assert.equal(await logText(app), '');
    assert.equal(await app.page.textContent('#progress-percent'), '0%');
    assert.equal(await app.page.$eval('#progress-bar', (b) => b.style.width), '0%');
    const ring = await app.page.$eval('.status-spinner', (s) => {
      const c = getComputedStyle(s);
      return { animation: c.animationName, duration: c.animationDuration, top: c.borderTopColor, width: c.width };
    });
    assert.deepEqual(ring, { animation: 'build-spin', duration: '1s', top: 'rgba(0, 0, 0, 0)', width: '18px' });
    await app.close();
  });

  const refusals = [
    {
      name: 'no password',
      handlers: { StartBuild: reject('sudo password not set') },
      reason: 'sudo password not set',
      calls: ['SaveConfig', 'StartBuild'],
    },
    {
      name: 'a running build',
      handlers: { StartBuild: reject('build already running') },
      reason: 'build already running',
      calls: ['SaveConfig', 'StartBuild'],
    },
    {
      name: 'a failed save',
      handlers: { SaveConfig: reject('open build.conf: permission denied') },
      reason: 'open build.conf: permission denied',
      calls: ['SaveConfig'],
    },
  ];
  for (const r of refusals) {
    test(`a start refused for ${r.name}: empty log, idle page, the error dialog`, async () => {
      const app = await openBuildPage();
      app.setHandler('SaveConfig', r.handlers.SaveConfig ?? undefined);
      if (r.handlers.StartBuild) app.setHandler('StartBuild', r.handlers.StartBuild);
      await app.emit('build:output', 'old line');
      await waitLog(app, 'old line\n');
      const before = app.calls.length;
      await app.page.click('#build-btn');
      assert.deepEqual(await message(app), { title: '错误', content: `Failed to start build: ${r.reason}` });
      assert.deepEqual(
        app.calls.slice(before).map((c) => c.name),
        r.calls,
      );
      assert.ok(app.consoleLines.includes(`Failed to start build: ${r.reason}`), app.consoleLines.join('\n'));
      assert.equal(await logText(app), '');
      assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
      await dismiss(app);
      assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
      await app.close();
    });
  }
});

describe('outcomes', () => {
  const outcomes = [
    {
      name: 'success',
      result: { status: 'success', message: '' },
      look: 'status-success',
      value: '构建成功',
      dialog: { title: '构建成功', content: '构建成功' },
      colour: 'rgb(34, 197, 94)',
    },
    {
      name: 'failure with a message',
      result: { status: 'failed', message: 'exit status 3' },
      look: 'status-error',
      value: '构建失败: exit status 3',
      dialog: { title: '构建失败', content: '构建失败: exit status 3' },
      colour: 'rgb(239, 68, 68)',
    },
    {
      name: 'failure without a message',
      result: { status: 'failed' },
      look: 'status-error',
      value: '构建失败: ',
      dialog: { title: '构建失败', content: '构建失败: ' },
      colour: 'rgb(239, 68, 68)',
    },
    {
      name: 'cancelled by the user',
      result: { status: 'failed', message: 'Build cancelled by user', cancelled: true },
      look: 'status-cancelled',
      value: '已取消',
      dialog: { title: '已取消', content: '构建已被取消' },
      colour: 'rgb(245, 158, 11)',
    },
    {
      // Only the outcome's flag says "cancelled", never the words of a message.
      name: 'a failure whose message says "cancelled"',
      result: { status: 'failed', message: 'base image /srv/cancelled.iso not found' },
      look: 'status-error',
      value: '构建失败: base image /srv/cancelled.iso not found',
      dialog: { title: '构建失败', content: '构建失败: base image /srv/cancelled.iso not found' },
      colour: 'rgb(239, 68, 68)',
    },
  ];
  for (const o of outcomes) {
    test(`${o.name}: status card, dialog, then the page at rest with the log kept`, async () => {
      const app = await openBuildPage();
      await startRunning(app);
      await app.emit('build:output', '[INFO] Starting build process...');
      await app.emit('build:progress', 1);
      await app.emit('build:output', '\u001b[32m<b>green</b>\u001b[0m &amp;');
      await waitLog(app, '[INFO] Starting build process...\n\u001b[32m<b>green</b>\u001b[0m &amp;\n');
      assert.equal(await app.page.$$eval('#terminal-output b', (b) => b.length), 0);
      assert.equal(await app.page.textContent('#progress-percent'), '1%');
      assert.equal(await app.page.$eval('#progress-bar', (b) => b.style.width), '1%');

      await app.emit('build:complete', o.result);
      assert.deepEqual(await message(app), o.dialog);
      const shown = await pageState(app);
      assert.deepEqual(pick(shown, ['building', 'status', 'look', 'value']), {
        building: true,
        status: 'flex',
        look: o.look,
        value: o.value,
      });
      const still = await app.page.evaluate(() => ({
        colour: getComputedStyle(document.getElementById('status-value')).color,
        animation: getComputedStyle(document.querySelector('.status-spinner')).animationName,
      }));
      assert.deepEqual(still, { colour: o.colour, animation: 'none' });

      await dismiss(app);
      assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
      assert.equal(await logText(app), '[INFO] Starting build process...\n\u001b[32m<b>green</b>\u001b[0m &amp;\n');
      await app.close();
    });
  }

  test('a completion before the start answer leaves the page idle with the outcome shown', async () => {
    const answer = deferred();
    const app = await openBuildPage({ StartBuild: () => answer.promise });
    await app.page.click('#build-btn');
    await app.waitForCall('StartBuild');
    await app.emit('build:output', '[ERROR] Build script not found: /opt/k/shell/main.sh');
    await app.emit('build:complete', { status: 'failed', message: 'Build script not found: /opt/k/shell/main.sh' });
    answer.resolve(undefined);
    assert.deepEqual(await message(app), {
      title: '构建失败',
      content: '构建失败: Build script not found: /opt/k/shell/main.sh',
    });
    assert.equal((await pageState(app)).look, 'status-error');
    await dismiss(app);
    assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
    assert.equal(await logText(app), '[ERROR] Build script not found: /opt/k/shell/main.sh\n');
    await app.close();
  });

  test('while building, the steps ignore clicks and another page gets the notice', async () => {
    const app = await openBuildPage();
    await startRunning(app);
    await app.page.click('#step-1', { force: true });
    await app.settled();
    assert.equal(await app.page.evaluate(() => window.__kestrimor.state.currentPage), 'build');
    void app.page.evaluate(() => window.showPage('config'));
    assert.equal((await message(app)).title, '提示');
    await dismiss(app);
    assert.deepEqual(await app.page.evaluate(() => [...document.querySelectorAll('.page.active')].map((p) => p.id)), [
      'build-page',
    ]);
    assert.deepEqual(await pageState(app), RUNNING);
    await app.close();
  });
});

describe('cancel', () => {
  test('overlay and busy button until the completion; a second click does nothing; cleanup lines still land', async () => {
    const answer = deferred();
    const app = await openBuildPage({ CancelBuild: () => answer.promise });
    await startRunning(app);
    await app.page.click('#cancel-btn');
    await app.waitForCall('CancelBuild');
    await app.page.evaluate(() => window.cancelBuild());
    const busy = await app.page.evaluate(() => {
      const overlay = document.getElementById('cancelling-overlay');
      const btn = document.getElementById('cancel-btn');
      return {
        last: document.body.lastElementChild === overlay,
        z: getComputedStyle(overlay).zIndex,
        bg: getComputedStyle(overlay).backgroundColor,
        text: overlay.querySelector('.cancelling-text').textContent,
        sub: overlay.querySelector('.cancelling-subtext').textContent,
        spinner: overlay.querySelector('.spinner.cancelling-spinner') !== null,
        disabled: btn.disabled,
        label: btn.textContent.trim(),
        btnSpinner: getComputedStyle(btn.querySelector('.btn-busy-spinner')).width,
      };
    });
    assert.deepEqual(busy, {
      last: true,
      z: '2000',
      bg: 'rgba(0, 0, 0, 0.7)',
      text: '正在取消构建...',
      sub: '请稍候',
      spinner: true,
      disabled: true,
      label: '取消中...',
      btnSpinner: '18px',
    });
    answer.resolve(undefined);
    await until(() => app.consoleLines.includes('CancelBuild returned'), { message: 'CancelBuild returned' });
    assert.equal(app.callsOf('CancelBuild').length, 1);
    assert.deepEqual(
      app.consoleLines.filter((l) => /cancel/i.test(l)),
      ['cancelBuild clicked', 'Calling CancelBuild...', 'cancelBuild clicked', 'CancelBuild returned'],
    );
    assert.equal(await app.page.$$eval('#cancelling-overlay', (o) => o.length), 1);

    // A dialog opened meanwhile stays under the overlay.
    void app.page.evaluate(() => window.showPage('welcome'));
    await messageShown(app);
    const hit = await app.page.evaluate(() => {
      const b = document.getElementById('message-confirm-btn').getBoundingClientRect();
      return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2).closest('#cancelling-overlay') !== null;
    });
    assert.equal(hit, true);

    await app.emit('build:output', '[INFO] Build cancelled');
    await app.emit('build:complete', { status: 'failed', message: 'Build cancelled by user', cancelled: true });
    // The outcome dialog follows the log's last lines a frame later, over the one already open.
    await app.page.waitForFunction(() => document.getElementById('message-modal-title').textContent === '已取消');
    assert.deepEqual(await message(app), { title: '已取消', content: '构建已被取消' });
    const restored = await app.page.evaluate(() => {
      const btn = document.getElementById('cancel-btn');
      return {
        overlay: !!document.getElementById('cancelling-overlay'),
        disabled: btn.disabled,
        label: btn.textContent.trim(),
        icon: !!btn.querySelector('svg circle'),
      };
    });
    assert.deepEqual(restored, { overlay: false, disabled: false, label: '取消构建', icon: true });
    assert.equal((await pageState(app)).look, 'status-cancelled');
    // The cleanup goes on after the completion, under the open dialog.
    await app.emit('build:output', '[INFO] Running cleanup...');
    await app.emit('build:output', '[INFO] Clean completed: done\nsecond line');
    await waitLog(
      app,
      '[INFO] Build cancelled\n[INFO] Running cleanup...\n[INFO] Clean completed: done\nsecond line\n',
    );
    await dismiss(app);
    assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);

    // The next build shows the running look again, not the cancelled colours.
    await startRunning(app);
    assert.deepEqual(await pageState(app), RUNNING);
    const look = await app.page.evaluate(() => ({
      value: getComputedStyle(document.getElementById('status-value')).color,
      primary: getComputedStyle(document.body).color,
      ring: getComputedStyle(document.querySelector('.status-spinner')).animationName,
    }));
    assert.equal(look.value, look.primary);
    assert.equal(look.ring, 'build-spin');
    await app.close();
  });

  test('a refused cancel restores the button and reports; the build goes on', async () => {
    const app = await openBuildPage({ CancelBuild: reject('no build running') });
    await startRunning(app);
    await app.page.click('#cancel-btn');
    assert.deepEqual(await message(app), { title: '错误', content: '取消构建失败: no build running' });
    assert.ok(app.consoleLines.includes('Failed to cancel build: no build running'));
    assert.equal(await app.page.$$eval('#cancelling-overlay', (o) => o.length), 0);
    assert.deepEqual(await app.page.$eval('#cancel-btn', (b) => [b.disabled, b.textContent.trim()]), [
      false,
      '取消构建',
    ]);
    await dismiss(app);
    assert.deepEqual(await pageState(app), RUNNING);
    // The build's own end is handled as usual.
    await app.emit('build:complete', { status: 'success', message: '' });
    assert.equal((await message(app)).title, '构建成功');
    await dismiss(app);
    assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
    await app.close();
  });

  test('a build that ends by itself during a cancel still clears the overlay and shows its outcome', async () => {
    const answer = deferred();
    const app = await openBuildPage({ CancelBuild: () => answer.promise });
    await startRunning(app);
    await app.page.click('#cancel-btn');
    await app.waitForCall('CancelBuild');
    await app.emit('build:complete', { status: 'failed', message: 'exit status 3' });
    assert.deepEqual(await message(app), { title: '构建失败', content: '构建失败: exit status 3' });
    assert.equal(await app.page.$$eval('#cancelling-overlay', (o) => o.length), 0);
    answer.reject('no build running');
    await until(() => app.consoleLines.includes('Failed to cancel build: no build running'), { message: 'refusal' });
    assert.equal((await message(app)).title, '构建失败');
    // The refusal waits for the outcome dialog instead of replacing it.
    await app.page.click('#message-confirm-btn');
    await app.page.waitForFunction(() => document.getElementById('message-modal-title').textContent === '错误');
    assert.deepEqual(await message(app), { title: '错误', content: '取消构建失败: no build running' });
    await dismiss(app);
    assert.deepEqual(pick(await pageState(app), Object.keys(IDLE)), IDLE);
    await app.close();
  });
});

describe('log', () => {
  test('clear during a build empties the log; later lines start a new one', async () => {
    const app = await openBuildPage();
    await startRunning(app);
    for (const l of ['one', 'two', 'three']) await app.emit('build:output', l);
    await waitLog(app, 'one\ntwo\nthree\n');
    await app.page.click('.terminal-clear-btn');
    assert.equal(await logText(app), '');
    await app.emit('build:output', 'four');
    await waitLog(app, 'four\n');
    assert.deepEqual(await pageState(app), RUNNING);
    await app.close();
  });

  test('lines arriving in one burst go in whole and the log follows the end', async () => {
    const app = await openBuildPage();
    const lines = Array.from({ length: 3000 }, (_, i) => `line ${i} ${'x'.repeat(60)}`);
    await app.page.evaluate((ls) => ls.forEach((l) => window.__fakeBridgeEmit('build:output', l)), lines);
    await waitLog(app, `${lines.at(-1)}\n`, { end: true });
    await app.page.waitForFunction(() => {
      const el = document.getElementById('terminal-output');
      return el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
    });
    assert.equal(await wholeLog(app), `${lines.join('\n')}\n`);
    // Only the lines near the view are in the page, yet the scroll range spans them all.
    const page = await app.page.evaluate(() => {
      const el = document.getElementById('terminal-output');
      return {
        shown: el.textContent.split('\n').length - 1,
        view: el.clientHeight,
        height: el.scrollHeight,
        line: parseFloat(getComputedStyle(el).lineHeight),
      };
    });
    assert.ok(page.shown < 300, `${page.shown} lines in the page`);
    assert.ok(Math.abs(page.height - 3000 * page.line) < 3 * page.line, `scroll height ${page.height}`);
    // Following the end, the page lays out only the view's lines and a few above them; a scroll
    // up past those draws the lines from what was read, by the next frame.
    assert.ok(page.shown <= Math.ceil(page.view / page.line) + 12, `${page.shown} lines in the page while following`);
    const top = await app.page.evaluate(async (ln) => {
      const el = document.getElementById('terminal-output');
      el.scrollTop -= 20 * ln;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return Math.floor((el.scrollTop - parseFloat(getComputedStyle(el).paddingTop)) / ln);
    }, page.line);
    const text = await app.page.evaluate(() => document.getElementById('terminal-output').textContent);
    for (const i of [top, top + Math.floor(page.view / page.line) - 1])
      assert.ok(text.includes(`${lines[i]}\n`), `line ${i} drawn after the scroll up`);
    await app.close();
  });

  test('the spinner holds still while lines come frame after frame, and turns again once they stop', async () => {
    const app = await openBuildPage();
    await startRunning(app);
    const spinner = () =>
      app.page.evaluate(() => {
        const s = document.querySelector('#status-card .status-spinner');
        return getComputedStyle(s).animationPlayState;
      });
    // Many views of lines at once: still from their first drawing, turning again after.
    await app.page.evaluate(() => {
      for (let i = 0; i < 300; i++) window.__fakeBridgeEmit('build:output', `burst ${i}`);
    });
    await waitLog(app, 'burst 299\n', { end: true });
    assert.equal(await spinner(), 'paused');
    await app.page.waitForFunction(
      () => getComputedStyle(document.querySelector('#status-card .status-spinner')).animationPlayState === 'running',
    );
    // A line now and then: the spinner turns.
    await app.emit('build:output', 'one');
    await waitLog(app, 'one\n', { end: true });
    assert.equal(await spinner(), 'running');
    // A stream: lines on each of 20 frames; the spinner is still by the last of them.
    const during = await app.page.evaluate(
      () =>
        new Promise((resolve) => {
          let frames = 0;
          const tick = () => {
            for (let i = 0; i < 50; i++) window.__fakeBridgeEmit('build:output', `f${frames} l${i}`);
            if (++frames < 20) requestAnimationFrame(tick);
            else
              requestAnimationFrame(() =>
                resolve(getComputedStyle(document.querySelector('#status-card .status-spinner')).animationPlayState),
              );
          };
          requestAnimationFrame(tick);
        }),
    );
    assert.equal(during, 'paused');
    await waitLog(app, 'f19 l49\n', { end: true });
    await app.page.waitForFunction(
      () => getComputedStyle(document.querySelector('#status-card .status-spinner')).animationPlayState === 'running',
    );
    await app.close();
  });

  test('a flood is drawn in jumps, no more than one every 50 ms, and the outcome shows its last line at once', async () => {
    const app = await openBuildPage();
    await startRunning(app);
    // Hundreds of lines on each of 30 frames, many views' worth between two drawings.
    const drawn = await app.page.evaluate(
      () =>
        new Promise((resolve) => {
          const times = [];
          const log = document.getElementById('terminal-output');
          const seen = new MutationObserver(() => times.push(performance.now()));
          seen.observe(log, { childList: true, subtree: true, characterData: true });
          let frames = 0;
          const tick = () => {
            for (let i = 0; i < 300; i++) window.__fakeBridgeEmit('build:output', `f${frames} l${i}`);
            if (++frames < 30) requestAnimationFrame(tick);
            else {
              seen.disconnect();
              resolve(times);
            }
          };
          requestAnimationFrame(tick);
        }),
    );
    // Drawings a frame apart (one mutation record per change) count once.
    const jumps = drawn.filter((t, i) => i === 0 || t - drawn[i - 1] > 1);
    assert.ok(jumps.length >= 3, `drawn ${jumps.length} times during the flood`);
    const gaps = jumps.slice(1).map((t, i) => t - jumps[i]);
    assert.ok(Math.min(...gaps) >= 45, `drawings ${gaps.map((g) => g.toFixed(0)).join(', ')} ms apart`);
    // The end of the build waits for no jump: the last line is on the page with the outcome.
    const shown = await app.page.evaluate(() => {
      window.__fakeBridgeEmit('build:complete', { status: 'success', message: '' });
      return new Promise((resolve) => {
        const modal = document.getElementById('message-modal');
        new MutationObserver((_, o) => {
          if (getComputedStyle(modal).display === 'none') return;
          o.disconnect();
          resolve(document.getElementById('terminal-output').textContent.endsWith('f29 l299\n'));
        }).observe(modal, { attributes: true });
      });
    });
    assert.equal(shown, true);
    await app.close();
  });

  test('scrolled back, the view stays on the lines read while more arrive; back at the end it follows again', async () => {
    const app = await openBuildPage();
    const emit = (from, to) =>
      app.page.evaluate(
        ([a, b]) => {
          for (let i = a; i < b; i++) window.__fakeBridgeEmit('build:output', `line ${i}`);
        },
        [from, to],
      );
    // The lines whose rows are inside the scroller's view.
    const inView = () =>
      app.page.evaluate(() => {
        const el = document.getElementById('terminal-output');
        const box = el.getBoundingClientRect();
        const range = document.createRange();
        const seen = [];
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          let at = 0;
          for (const line of node.textContent.split('\n').slice(0, -1)) {
            range.setStart(node, at);
            range.setEnd(node, at + line.length);
            const r = range.getBoundingClientRect();
            if (r.top >= box.top && r.bottom <= box.bottom) seen.push(line);
            at += line.length + 1;
          }
        }
        return seen;
      });
    await emit(0, 5000);
    await waitLog(app, 'line 4999\n', { end: true });
    assert.equal((await inView()).at(-1), 'line 4999');

    await app.page.evaluate(() => {
      const el = document.getElementById('terminal-output');
      el.scrollTop = el.scrollHeight / 2;
    });
    await app.page.waitForFunction(() =>
      document.getElementById('terminal-output').textContent.includes('line 2500\n'),
    );
    const read = await inView();
    assert.ok(read.length > 5, read.join(','));
    const middle = Number(read[0].split(' ')[1]);
    assert.ok(middle > 2000 && middle < 3000, read[0]);
    assert.deepEqual(
      read,
      Array.from({ length: read.length }, (_, i) => `line ${middle + i}`),
    );

    await emit(5000, 6000);
    await app.page.waitForFunction(async () => (await window.__kestrimor.logText()).endsWith('line 5999\n'));
    await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await inView(), read);

    await app.page.evaluate(() => {
      const el = document.getElementById('terminal-output');
      el.scrollTop = el.scrollHeight;
    });
    await emit(6000, 6100);
    await waitLog(app, 'line 6099\n', { end: true });
    await app.page.waitForFunction(() => {
      const el = document.getElementById('terminal-output');
      return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
    });
    assert.equal((await inView()).at(-1), 'line 6099');
    await app.close();
  });

  test('a burst with the end right behind it: the outcome shows at once, the dialog comes with the log drawn to its end', async () => {
    const app = await openBuildPage();
    await startRunning(app);
    const seen = await app.page.evaluate(() => {
      const el = document.getElementById('terminal-output');
      const modal = document.getElementById('message-modal');
      const seen = { dialog: null };
      // The last line drawn on the page.
      const last = () => el.textContent.split('\n').at(-2) ?? '';
      new MutationObserver(() => {
        if (!seen.dialog && getComputedStyle(modal).display !== 'none')
          seen.dialog = { last: last(), status: document.getElementById('status-value').textContent };
      }).observe(modal, { attributes: true, attributeFilter: ['style'] });
      window.__seen = seen;
      // One burst and the end right behind it, as a fast script's last batch brings them.
      for (let i = 0; i < 60000; i++) window.__fakeBridgeEmit('build:output', `line ${i} ${'x'.repeat(60)}`);
      window.__fakeBridgeEmit('build:complete', { status: 'success', message: '' });
      // The outcome shows on the status card at once; the dialog waits for the log.
      return {
        status: document.getElementById('status-value').textContent,
        last: last(),
        dialog: getComputedStyle(modal).display !== 'none',
      };
    });
    assert.deepEqual(seen, { status: '构建成功', last: '', dialog: false });
    assert.deepEqual(await message(app), { title: '构建成功', content: '构建成功' });
    const shown = await app.page.evaluate(() => window.__seen.dialog);
    assert.deepEqual(shown, { last: `line 59999 ${'x'.repeat(60)}`, status: '构建成功' });
    assert.ok((await logText(app)).endsWith(`line 59999 ${'x'.repeat(60)}\n`));
    assert.equal((await wholeLog(app)).split('\n').length - 1, 60000);
    await app.close();
  });

  test('lines the back end no longer keeps: one marker line counts them, and a clear starts past them', async () => {
    const CAP = 1000;
    const app = await openBuildPage({}, { logLines: CAP });
    const state = () =>
      app.page.evaluate(async () => {
        const lines = (await window.__kestrimor.logText()).split('\n');
        lines.pop();
        const markers = lines.filter((l) => l.startsWith('[WARN] Log trimmed')).length;
        const el = document.getElementById('terminal-output');
        const shown = el.textContent.split('\n');
        shown.pop();
        return { first: lines[0], second: lines[1], last: lines.at(-1), count: lines.length, markers, shown };
      });
    // Numbered lines in bursts, so the back end also trims between reads and not only at the end.
    const emit = (from, to) =>
      app.page.evaluate(
        ([a, b]) => {
          for (let i = a; i < b; i++) window.__fakeBridgeEmit('build:output', `line ${i}`);
        },
        [from, to],
      );
    let sent = 0;
    for (const total of [CAP, CAP + 1, 1307, 25000]) {
      await emit(sent, total);
      sent = total;
      await waitLog(app, `line ${total - 1}\n`, { end: true });
      const s = await state();
      const dropped = total - Math.min(total, CAP);
      const marker = `[WARN] Log trimmed: ${dropped} earlier lines not kept in memory`;
      assert.equal(s.count, Math.min(total, CAP) + (dropped ? 1 : 0), `${total} lines`);
      assert.equal(s.markers, dropped ? 1 : 0);
      assert.equal(s.first, dropped ? marker : 'line 0');
      // What is kept is the end of the log, without a gap after the marker.
      assert.equal(dropped ? s.second : s.first, dropped ? `line ${dropped}` : 'line 0');
      assert.equal(s.last, `line ${total - 1}`);
      // The page itself holds only the lines near the view, however long the log.
      assert.ok(s.shown.length > 0 && s.shown.length < 300, `${s.shown.length} lines in the page`);
      assert.equal(s.shown.at(-1), `line ${total - 1}`);
    }
    // Scrolled to the top, the view shows the marker row, then the first line kept.
    await app.page.evaluate(() => {
      document.getElementById('terminal-output').scrollTop = 0;
    });
    await app.page.waitForFunction(() =>
      document.getElementById('terminal-output').textContent.startsWith('[WARN] Log trimmed: 24000 earlier lines'),
    );
    assert.ok(
      (await logText(app)).startsWith('[WARN] Log trimmed: 24000 earlier lines not kept in memory\nline 24000\n'),
    );
    // A cleared log starts again without a marker.
    await app.page.click('.terminal-clear-btn');
    await emit(sent, sent + 1);
    await waitLog(app, `line ${sent}\n`);
    assert.equal(await wholeLog(app), `line ${sent}\n`);
    await app.close();
  });

  test('copy of an empty log puts an empty text on the clipboard and shows the check for 1500 ms', async () => {
    const app = await openBuildPage();
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.baseURL });
    await app.page.evaluate(() => navigator.clipboard.writeText('stale'));
    const icons = () =>
      app.page.$eval('.terminal-copy-btn', (b) => [
        getComputedStyle(b.querySelector('.copy-icon')).display !== 'none',
        getComputedStyle(b.querySelector('.check-icon')).display !== 'none',
        b.title,
      ]);
    assert.deepEqual(await icons(), [true, false, '复制']);
    await app.page.click('.terminal-copy-btn');
    const clicked = Date.now();
    await until(async () => (await icons())[1], { message: 'check mark' });
    assert.deepEqual(await icons(), [false, true, '复制']);
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), '');
    await until(async () => (await icons())[0], { message: 'copy icon back' });
    assert.ok(Date.now() - clicked >= 1450, `check shown for ${Date.now() - clicked} ms`);
    assert.deepEqual(await icons(), [true, false, '复制']);
    assert.equal(await app.page.$eval('.terminal-clear-btn', (b) => b.title), '清空');
    await app.close();
  });

  test('a refused clipboard only logs; copy takes the whole log, lines not yet drawn included', async () => {
    const app = await openBuildPage();
    await app.page.evaluate(() => {
      navigator.clipboard.writeText = async () => {
        throw new Error('denied');
      };
    });
    await app.page.click('.terminal-copy-btn');
    await until(() => app.consoleLines.includes('Failed to copy: denied'), { message: 'console line' });
    assert.equal(await app.page.$eval('.terminal-copy-btn .check-icon', (c) => getComputedStyle(c).display), 'none');
    await app.page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => {
        window.__copied.push(text);
      };
      window.__fakeBridgeEmit('build:output', 'a <i>');
      window.__fakeBridgeEmit('build:output', 'b');
      window.copyOutput(document.querySelector('.terminal-copy-btn'));
    });
    await app.page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await app.page.evaluate(() => window.__copied), ['a <i>\nb\n']);
    await app.close();
  });
});

describe('the finished build', () => {
  const result = (app) =>
    app.page.evaluate(() => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return {
        card: shown('build-result'),
        status: document.getElementById('result-status').textContent,
        name: shown('result-output') ? document.getElementById('result-output-name').textContent : null,
        folder: shown('show-in-folder-btn'),
        log: shown('open-log-link'),
      };
    });

  const cases = [
    {
      name: 'success with an image',
      result: { status: 'success', message: '', output: '/srv/out/base-2.iso' },
      card: { status: '构建成功', name: 'base-2.iso', folder: true, log: true },
    },
    {
      name: 'success without an image',
      result: { status: 'success', message: '' },
      card: { status: '构建成功', name: null, folder: false, log: true },
    },
    {
      name: 'failure that named an image',
      result: { status: 'failed', message: 'exit status 3', output: '/srv/out/x.iso' },
      card: { status: '构建失败: exit status 3', name: null, folder: false, log: false },
    },
    {
      name: 'cancel',
      result: { status: 'failed', message: 'Build cancelled by user', cancelled: true },
      card: { status: '已取消', name: null, folder: false, log: false },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the card after the dialog`, async () => {
      const app = await openBuildPage();
      assert.equal((await result(app)).card, false);
      await startRunning(app);
      assert.equal((await result(app)).card, false);
      await app.emit('build:complete', c.result);
      await messageShown(app);
      await dismiss(app);
      assert.deepEqual(await result(app), { card: true, ...c.card });
      // The next start puts the card away.
      await startRunning(app);
      assert.equal((await result(app)).card, false);
      await app.close();
    });
  }

  test('the buttons call the output actions, and a refusal shows its error', async () => {
    const app = await openBuildPage({ ShowInFolder: undefined, OpenBuildLog: reject('no build log') });
    await startRunning(app);
    await app.emit('build:complete', { status: 'success', message: '', output: '/srv/out/base-2.iso' });
    await dismiss(app);
    await app.page.click('#show-in-folder-btn');
    await app.waitForCall('ShowInFolder');
    assert.deepEqual(app.callsOf('ShowInFolder')[0].args, []);
    await app.page.click('#open-log-link');
    await app.waitForCall('OpenBuildLog');
    assert.deepEqual(await message(app), { title: '错误', content: 'no build log' });
    await dismiss(app);
    await app.close();
  });

  test('the elapsed time runs while building and stays after the end', async () => {
    const app = await openBuildPage();
    await app.page.clock.install();
    await startRunning(app);
    const elapsed = () => app.page.textContent('#status-elapsed');
    assert.equal(await elapsed(), '0 秒');
    await app.page.clock.runFor(9000);
    assert.equal(await elapsed(), '9 秒');
    await app.page.clock.runFor(125000);
    assert.equal(await elapsed(), '2 分 14 秒');
    await app.emit('build:complete', { status: 'success', message: '' });
    await dismiss(app);
    await app.page.clock.runFor(60000);
    assert.equal(await app.page.textContent('#result-elapsed'), '2 分 14 秒');
    assert.equal(await elapsed(), '2 分 14 秒');
    await app.close();
  });
});
