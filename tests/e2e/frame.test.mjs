// The page frame with the real program: first start asks for consent in Chinese and the dark theme;
// English and light survive a restart, from the first render (local cache) and after start-up.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, launch } from './harness.mjs';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrimor-frame-home-'));
const shots = process.env.KESTRIMOR_E2E_ARTIFACTS || path.join(buildDir, 'e2e-artifacts');
fs.mkdirSync(shots, { recursive: true });
after(() => fs.rmSync(home, { recursive: true, force: true }));

const VERSION = 'kestrimor_V2.2_2026-07-08';
const startedUp = `return (document.getElementById('version-text') || {}).textContent.includes('${VERSION}')`;
const pageState = `
  const el = document.documentElement;
  const visible = (s) => { const e = document.querySelector(s); return !!e && getComputedStyle(e).display !== 'none'; };
  let cache = null;
  try { cache = { theme: localStorage.getItem('theme_cache'), lang: localStorage.getItem('lang_cache') }; } catch (e) {}
  return {
    theme: el.getAttribute('data-theme'), lang: el.getAttribute('lang'),
    label: document.getElementById('current-lang').textContent,
    title: document.querySelector('.welcome-title').textContent,
    eula: visible('#eula-modal'), accept: visible('#eula-accept-btn'), reject: visible('#eula-reject-btn'),
    close: visible('#eula-close-btn'), acceptText: document.getElementById('eula-accept-btn').textContent,
    eulaText: document.getElementById('eula-text').textContent,
    moon: visible('.moon-icon'), sun: visible('.sun-icon'), cache };`;

test('first start asks for consent; language and theme survive a restart', async () => {
  const first = await launch({ home });
  try {
    await first.waitFor(startedUp, { timeout: 30000 });
    const s = await first.exec(pageState);
    assert.equal(s.theme, 'dark');
    assert.equal(s.lang, 'zh');
    assert.equal(s.label, '简体中文');
    assert.equal(s.moon, true);
    assert.deepEqual([s.eula, s.reject, s.accept, s.close], [true, true, true, false], 'consent mode');
    assert.equal(s.acceptText, '同意');
    assert.match(s.eulaText, /KESTRIMOR END USER LICEN[CS]E AGREEMENT/);
    assert.deepEqual(s.cache, { theme: 'dark', lang: 'zh' });

    await first.exec(`document.getElementById('eula-accept-btn').click()`);
    await first.waitFor(`return getComputedStyle(document.getElementById('eula-modal')).display === 'none'`);
    await first.screenshot(path.join(shots, 'welcome-dark.png'));

    await first.exec(
      `document.querySelector('.lang-btn').click(); document.querySelector('.lang-option[data-lang="en"]').click();`,
    );
    await first.waitFor(
      `return localStorage.getItem('lang_cache') === 'en' && document.getElementById('version-text').textContent.startsWith('Version ')`,
    );
    await first.exec(`document.querySelector('.theme-btn').click()`);
    await first.waitFor(`return localStorage.getItem('theme_cache') === 'light'`);
    const settings = await first.call('GetSettings');
    assert.equal(settings.ok, true, JSON.stringify(settings));
    assert.equal(settings.value.language, 'en');
    assert.equal(settings.value.theme, 'light');
    assert.deepEqual(await first.call('IsEULAAccepted'), { ok: true, value: true, undefined: false });
    await first.screenshot(path.join(shots, 'welcome-light.png'));
  } finally {
    await first.close();
  }

  const second = await launch({ home });
  try {
    // The cache the early script reads before the first render holds the saved choice.
    const early = await second.exec(pageState);
    assert.deepEqual(early.cache, { theme: 'light', lang: 'en' });
    assert.equal(early.theme, 'light');
    await second.waitFor(startedUp, { timeout: 30000 });
    const s = await second.exec(pageState);
    assert.equal(s.theme, 'light');
    assert.equal(s.lang, 'en');
    assert.equal(s.label, 'English');
    assert.equal(s.title, 'Welcome to Kestrimor');
    assert.equal(s.sun, true);
    assert.equal(s.eula, false, 'no agreement dialog once accepted');
  } finally {
    await second.close();
  }
});
