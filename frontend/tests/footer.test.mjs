// Version footer: prefix per language, trimmed version, rights notice; failures leave it alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openHarness, reject, VERSION } from './harness.mjs';

let h;
before(async () => {
  h = await openHarness();
});
after(() => h.close());

const footer = (app) => app.page.textContent('#version-text');

describe('version footer', () => {
  const cases = [
    { language: 'zh', text: `版本 ${VERSION} © 2026 Kestrimor. 保留所有权利。` },
    { language: 'en', text: `Version ${VERSION} © 2026 Kestrimor. All rights reserved.` },
    { language: 'zh-tw', text: `版本 ${VERSION} © 2026 Kestrimor. 保留所有權利。` },
    { language: 'fr', text: `版本 ${VERSION} © 2026 Kestrimor. 保留所有权利。` },
  ];
  for (const { language, text } of cases) {
    test(`start-up in ${language}`, async () => {
      const app = await h.open({
        handlers: { GetSettings: { language, theme: 'dark' }, GetVersion: `  ${VERSION}\n` },
      });
      assert.equal(await footer(app), text);
      await app.close();
    });
  }

  test('follows a language switch', async () => {
    const app = await h.open();
    await app.page.click('.lang-btn');
    await app.page.click('.lang-option[data-lang="en"]');
    await app.page.waitForFunction(() => document.getElementById('version-text').textContent.startsWith('Version '));
    assert.equal(await footer(app), `Version ${VERSION} © 2026 Kestrimor. All rights reserved.`);
    await app.close();
  });

  const untouched = [
    { name: 'failing GetVersion', answer: reject('no version'), line: 'Failed to load version info: no version' },
    { name: 'empty version', answer: '', line: null },
  ];
  for (const { name, answer, line } of untouched) {
    test(`${name} keeps the markup text`, async () => {
      const app = await h.open({ handlers: { GetVersion: answer } });
      assert.equal(await footer(app), '版本 v1.0.10 © 2026 Kestrimor. 保留所有权利。');
      if (line) assert.ok(app.consoleLines.includes(line), app.consoleLines.join('\n'));
      await app.close();
    });
  }
});
