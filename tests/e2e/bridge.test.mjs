// The bridge transport, through the test build of the program (tests/kestrimor-test), which
// adds bindings that block, fail, throw and emit bursts of events from a worker thread.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch } from './harness.mjs';

const BINARY = 'tests/kestrimor-test';

test('bridge transport', async (t) => {
  const app = await launch({ binary: BINARY });
  t.after(() => app.close());

  await t.test('a blocked call does not hold up the calls after it', async () => {
    const r = await app.execAsync(`
      const done = arguments[0];
      const order = [];
      const slow = window.bridge.call('TestBlock', 'gate-1').then((v) => { order.push('slow'); return v; });
      window.App.GetVersion()
        .then((v) => { order.push('fast'); return window.bridge.call('TestRelease', 'gate-1'); })
        .then(() => slow)
        .then((v) => done({ order, v }), (e) => done({ order, error: e }));`);
    assert.deepEqual(r, { order: ['fast', 'slow'], v: 'released gate-1' });
  });

  await t.test('failures reject with their text as a plain string', async () => {
    const cases = [
      { method: 'TestFail', args: ['密码错误'], error: '密码错误' },
      {
        method: 'TestFail',
        args: ['script not found: /x y\nOutput: </script>'],
        error: 'script not found: /x y\nOutput: </script>',
      },
      { method: 'TestThrow', args: ['boom'], error: 'boom' },
      { method: 'NoSuchMethod', args: [], error: 'unknown method: NoSuchMethod' },
    ];
    for (const c of cases) {
      assert.deepEqual(await app.call(c.method, ...c.args), { ok: false, error: c.error, type: 'string' });
    }
  });

  await t.test('arguments and results travel as JSON; no result resolves with undefined', async () => {
    const args = ['text', 3, true, null, { a: [1, 'ü'] }];
    assert.deepEqual(await app.call('TestEcho', ...args), { ok: true, value: args, undefined: false });
    assert.deepEqual(await app.call('TestRelease', 'unused'), { ok: true, value: null, undefined: true });
  });

  await t.test('a burst of events arrives complete, in order, and before the reply', async () => {
    const count = 20000;
    const r = await app.execAsync(
      `
      const [count, done] = [arguments[0], arguments[1]];
      const seen = [];
      const second = [];
      window.bridge.on('burst:a', (line) => seen.push(line));
      window.bridge.on('burst:a', (line) => second.push(line));
      window.bridge.call('TestEmitBurst', count, 100, 'burst:a').then((n) => {
        let inOrder = true;
        for (let i = 0; i < seen.length; i++) {
          if (!seen[i].startsWith(i + ' ') || seen[i].length !== 100) { inOrder = false; break; }
        }
        done({ n, atReply: seen.length, second: second.length, inOrder });
      }, (e) => done({ error: e }));`,
      [count],
    );
    assert.deepEqual(r, { n: count, atReply: count, second: count, inOrder: true });
  });

  await t.test('odd texts reach the page intact, invalid bytes as U+FFFD', async () => {
    const got = await app.execAsync(`
      const done = arguments[0];
      const seen = [];
      window.bridge.on('test:sample', (v) => seen.push(v));
      window.bridge.call('TestEmitSamples').then(() => done({ seen, injected: window.__injected === 1 }));`);
    assert.deepEqual(got, {
      injected: false,
      seen: [
        'bad \uFFFD\uFFFD bytes',
        'line\u2028separator\u2029paragraph',
        '</script><script>window.__injected = 1</script>',
        'quote " backslash \\ newline \n tab \t',
        '中文 ✓ 😀',
        { status: 'failed', message: 'bad \uFFFD' },
        42,
        null,
      ],
    });
  });

  await t.test('closing the window ends the program with status 0 while a call is still running', async () => {
    await app.exec(`window.bridge.call('TestBlock', 'never'); return true`);
    await app.exec('setTimeout(() => window.close(), 100); return true');
    assert.equal(await app.waitForExit(20000), 0);
    assert.doesNotMatch(app.stderr(), /abort|terminate called|Segmentation/i);
  });
});
